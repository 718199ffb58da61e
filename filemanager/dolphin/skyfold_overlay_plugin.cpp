/*
 * Maps extended attributes of paths under the drive root to emblem names for Dolphin. getOverlays
 * answers from entries_ and, for an unknown path, calls scheduleRead. The worker runs readState
 * and posts stateRead back to the plugin's thread, which stores the result and emits
 * overlaysChanged only when the state differs. The timer's recheck rereads known entries on an
 * interval chosen by their state, and drops entries not asked about within ForgetAfterMs. reading_
 * keeps at most one read per path in flight.
 */
#include "skyfold_overlay_plugin.h"

#include <cerrno>

#include <sys/types.h>
#include <sys/xattr.h>

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>

namespace {

// The timer fires every RecheckPassingMs / 2 = 1000 ms. A passing entry is therefore reread 2 to 3
// s after its last read, and any other entry after 30 to 31 s.
constexpr qint64 RecheckPassingMs = 2000;
constexpr qint64 RecheckStableMs = 30000;
constexpr qint64 ForgetAfterMs = 600000;

// The attribute's text; `error` set to errno when it cannot be read.
QString attribute(const QByteArray& path, const char* name, int* error) {
    // Values longer than 256 bytes make lgetxattr fail (ERANGE), which readState reports as
    // "error". lgetxattr reads the link itself, not the target of a symlink.
    char buffer[256];
    const ssize_t n = ::lgetxattr(path.constData(), name, buffer, sizeof buffer);
    if (n < 0) {
        *error = errno;
        return QString();
    }
    *error = 0;
    return QString::fromUtf8(buffer, static_cast<int>(n));
}

bool passing(const QString& state) { return state == QLatin1String("syncing") || state == QLatin1String("partial"); }

}  // namespace

SkyfoldOverlayPlugin::SkyfoldOverlayPlugin() {
    const QByteArray drive = qgetenv("SKYFOLD_DRIVE");
    // canonicalFilePath is empty when the folder does not exist, and then getOverlays answers
    // nothing for every item.
    root_ = QFileInfo(drive.isEmpty() ? QDir::homePath() + QStringLiteral("/BrivonDrive") : QString::fromLocal8Bit(drive))
                .canonicalFilePath();
    connect(&timer_, &QTimer::timeout, this, &SkyfoldOverlayPlugin::recheck);
    timer_.start(static_cast<int>(RecheckPassingMs / 2));
}

QString SkyfoldOverlayPlugin::readState(const QString& path) {
    const QByteArray local = QFile::encodeName(path);
    int error = 0;
    const QStringList words = attribute(local, "user.cloud.state", &error).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (error != 0) {
        // These errors mean "no state" rather than "error": no attribute, no xattr support, a
        // vanished path or no permission.
        if (error == ENODATA || error == ENOTSUP || error == ENOENT || error == ENOTDIR || error == EACCES ||
            error == EPERM)
            return QString();
        return QStringLiteral("error");
    }
    if (words.isEmpty()) return QString();
    // A folder's "not-in-sync" only means it is to be listed again; a file's, that a change
    // is on its way.
    const bool folder = words.contains(QLatin1String("populated")) || words.contains(QLatin1String("on-demand"));
    // For example, "ordinary" as the first word, or any "pending", gives syncing. "not-in-sync
    // populated" is a folder, so it falls through to the checks below.
    if (words.first() == QLatin1String("ordinary") || words.contains(QLatin1String("pending")) ||
        (words.contains(QLatin1String("not-in-sync")) && !folder))
        return QStringLiteral("syncing");
    const QString transfer = attribute(local, "user.cloud.transfer_status", &error);
    // A nonzero transfer status gives syncing. A non-numeric value converts to 0 and is ignored.
    if (error == 0 && transfer.toInt() != 0) return QStringLiteral("syncing");
    if (words.contains(QLatin1String("partial"))) return QStringLiteral("partial");
    if (words.contains(QLatin1String("dehydrated")) || words.contains(QLatin1String("on-demand")))
        return QStringLiteral("cloud-only");
    // The pin is checked last, so a pinned item that is partial or cloud-only shows that state
    // instead of kept.
    if (attribute(local, "user.cloud.pin", &error) == QLatin1String("pinned")) return QStringLiteral("kept");
    return QStringLiteral("in-sync");
}

QString SkyfoldOverlayPlugin::iconFor(const QString& state) {
    if (state == QLatin1String("in-sync")) return QStringLiteral("emblem-default");
    if (state == QLatin1String("syncing")) return QStringLiteral("emblem-synchronizing");
    if (state == QLatin1String("cloud-only")) return QStringLiteral("emblem-web");
    if (state == QLatin1String("partial")) return QStringLiteral("emblem-downloads");
    if (state == QLatin1String("kept")) return QStringLiteral("emblem-favorite");
    if (state == QLatin1String("error")) return QStringLiteral("emblem-important");
    return QString();
}

QStringList SkyfoldOverlayPlugin::getOverlays(const QUrl& item) {
    if (!item.isLocalFile() || root_.isEmpty()) return {};
    const QString path = item.toLocalFile();
    // The trailing slash excludes the root itself and siblings such as root followed by "2".
    if (!path.startsWith(root_ + QLatin1Char('/'))) return {};
    // operator[] inserts a default entry. askedAt keeps it alive until recheck forgets it.
    Entry& entry = entries_[path];
    entry.askedAt = QDateTime::currentMSecsSinceEpoch();
    if (!entry.known) {
        scheduleRead(path);
        return {};
    }
    const QString icon = iconFor(entry.state);
    return icon.isEmpty() ? QStringList() : QStringList{icon};
}

void SkyfoldOverlayPlugin::scheduleRead(const QString& path) {
    if (reading_.contains(path)) return;
    reading_.insert(path);
    // The plugin may be destroyed while a worker runs, so self is checked in the worker and again
    // in the queued call.
    QPointer<SkyfoldOverlayPlugin> self(this);
    QThreadPool::globalInstance()->start([self, path] {
        const QString state = readState(path);
        if (self)
            QMetaObject::invokeMethod(
                self.data(), [self, path, state] { if (self) self->stateRead(path, state); }, Qt::QueuedConnection);
    });
}

void SkyfoldOverlayPlugin::stateRead(const QString& path, const QString& state) {
    reading_.remove(path);
    auto it = entries_.find(path);
    // The result is dropped when the entry is gone.
    if (it == entries_.end()) return;
    // A reread that finds the same state emits nothing.
    const bool changed = !it->known || it->state != state;
    it->known = true;
    it->state = state;
    it->readAt = QDateTime::currentMSecsSinceEpoch();
    if (changed) {
        const QString icon = iconFor(state);
        Q_EMIT overlaysChanged(QUrl::fromLocalFile(path), icon.isEmpty() ? QStringList() : QStringList{icon});
    }
}

void SkyfoldOverlayPlugin::recheck() {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto it = entries_.begin(); it != entries_.end();) {
        // Entries with a read in flight are kept so that stateRead still finds them.
        if (now - it->askedAt >= ForgetAfterMs && !reading_.contains(it.key())) {
            it = entries_.erase(it);
            continue;
        }
        // Unknown entries are skipped here because their first read is already pending.
        if (it->known && now - it->readAt >= (passing(it->state) ? RecheckPassingMs : RecheckStableMs))
            scheduleRead(it.key());
        ++it;
    }
}
