// Dolphin's overlay icons for the items of Skyfold's drive: a KOverlayIconPlugin.
//
// getOverlays(url) answers at once from a cache (nothing for an item not seen yet) and has the
// item's state read on a worker thread; the reads use the drive's extended attributes
// ("user.cloud.state", "user.cloud.pin", "user.cloud.transfer_status"), which never read a
// file's content nor wait for the network. When a read finds another state than the one shown,
// overlaysChanged(url, overlays) tells Dolphin. Items in a passing state (syncing, partly
// present) are read again every 2 s, others every 30 s; items not asked about for 10 minutes
// are forgotten. The state rules and icon names are those of the Nautilus extension.
//
// Threads: getOverlays and the timer on Dolphin's (GUI) thread; reads on QThreadPool threads,
// whose outcome comes back to the GUI thread as a queued call. The cache is touched only on
// the GUI thread.
#pragma once

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <KOverlayIconPlugin>

class SkyfoldOverlayPlugin : public KOverlayIconPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.brivon.skyfold.overlayiconplugin" FILE "skyfold_overlay_plugin.json")

public:
    SkyfoldOverlayPlugin();
    QStringList getOverlays(const QUrl& item) override;

    // The state of a local path ("in-sync", "syncing", "cloud-only", "partial", "kept",
    // "error", or empty for an item without one) and its icon name. Any thread.
    static QString readState(const QString& path);
    static QString iconFor(const QString& state);

private:
    struct Entry {
        QString state;
        bool known = false;
        qint64 readAt = 0;   // ms since the epoch
        qint64 askedAt = 0;
    };
    void scheduleRead(const QString& path);
    void stateRead(const QString& path, const QString& state);
    void recheck();

    QString root_;
    QHash<QString, Entry> entries_;
    QSet<QString> reading_;
    QTimer timer_;
};
