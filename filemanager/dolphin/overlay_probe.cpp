// Asks the built overlay plugin about paths as Dolphin does: loads it with QPluginLoader, calls
// getOverlays for each path (which answers from its cache) and waits for the overlaysChanged
// that its reads send. Prints "path<TAB>icon" per path ("-" for none); exit 1 when the plugin
// cannot be loaded or some path got no answer within 10 s.
//
// Usage: skyfold-overlay-probe PLUGIN.so PATH...
#include <QCoreApplication>
#include <QHash>
#include <QPluginLoader>
#include <QTimer>
#include <QUrl>

#include <KOverlayIconPlugin>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: skyfold-overlay-probe PLUGIN.so PATH...\n");
        return 2;
    }
    QPluginLoader loader(args[1]);
    auto* plugin = qobject_cast<KOverlayIconPlugin*>(loader.instance());
    if (plugin == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", qPrintable(args[1]), qPrintable(loader.errorString()));
        return 1;
    }
    QHash<QString, QStringList> answers;
    const QStringList paths = args.mid(2);
    QObject::connect(plugin, &KOverlayIconPlugin::overlaysChanged, [&](const QUrl& url, const QStringList& overlays) {
        answers.insert(url.toLocalFile(), overlays);
        if (answers.size() == paths.size()) app.quit();
    });
    for (const QString& path : paths) {
        const QStringList first = plugin->getOverlays(QUrl::fromLocalFile(path));
        if (!first.isEmpty()) answers.insert(path, first);  // known already: no change will come
    }
    QTimer::singleShot(10000, &app, &QCoreApplication::quit);
    if (answers.size() < paths.size()) app.exec();
    for (const QString& path : paths) {
        const auto it = answers.constFind(path);
        std::printf("%s\t%s\n", qPrintable(path),
                    it == answers.constEnd() ? "?" : (it->isEmpty() ? "-" : qPrintable(it->join(QLatin1Char(',')))));
    }
    return answers.size() == paths.size() ? 0 : 1;
}
