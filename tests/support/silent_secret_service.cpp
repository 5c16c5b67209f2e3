// silent-secret-service: takes the Secret Service's bus name and never
// answers a call, as a keyring stuck on a prompt nobody answers would look
// to its clients.
//
//   silent-secret-service
//
// Prints "ready" once it owns org.freedesktop.secrets, then one line per call
// it swallows ("<interface>.<member> <path> pid <caller's process id>"), so a
// test knows which client is waiting. A client's pending calls fail as soon as this process ends.
// Exits 1 when the session bus is missing or the name is taken.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QTextStream>

namespace {

class Silence : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const uint pid = connection.interface()->servicePid(message.service()).value();
        QTextStream out(stdout);
        out << message.interface() << '.' << message.member() << ' ' << message.path() << " pid "
            << pid << '\n';
        out.flush();
        return true; // taken, and no reply ever goes back
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTextStream err(stderr);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        err << "silent-secret-service: no session bus\n";
        return 1;
    }
    Silence silence;
    if (!bus.registerVirtualObject(QStringLiteral("/"), &silence, QDBusConnection::SubPath)) {
        err << "silent-secret-service: cannot register the object tree\n";
        return 1;
    }
    if (!bus.registerService(QStringLiteral("org.freedesktop.secrets"))) {
        err << "silent-secret-service: " << bus.lastError().message() << '\n';
        return 1;
    }
    QTextStream(stdout) << "ready\n" << Qt::flush;
    return QCoreApplication::exec();
}
