// fake-status-notifier-watcher: a panel's StatusNotifierWatcher, with a host,
// for tests. Prints each icon look it reads as one JSON line.
//
// Exits 1 when the session bus is missing or the name is already taken.

#include "fake_status_notifier_watcher.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    FakeStatusNotifierWatcher watcher(QDBusConnection::sessionBus());
    if (!watcher.start()) {
        QTextStream(stderr) << "fake-status-notifier-watcher: cannot own "
                               "org.kde.StatusNotifierWatcher"
                            << Qt::endl;
        return 1;
    }
    QTextStream(stdout) << "fake-status-notifier-watcher: ready" << Qt::endl;
    return app.exec();
}
