/*
 * Answers desktop notification calls on a bus in a way that tests can choose, and keeps what was
 * asked. D-Bus calls arrive at the slots of two adaptors attached to one server object, which
 * holds the mode, the recorded calls and the id counter. The slots of the notification interface
 * go through answerOrWithhold, which lets the slot's return value go out as the reply or
 * suppresses it. The control slots bypass that check, so a test can still read and steer a server
 * that refuses or stays silent.
 */
#include "fake_notification_server.h"

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <csignal>
#include <unistd.h>

namespace {

const QString serviceName = QStringLiteral("org.freedesktop.Notifications");
const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");

} // namespace

// org.freedesktop.Notifications as the desktop notification specification
// defines it.
class FakeNotificationsAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    explicit FakeNotificationsAdaptor(FakeNotificationServer* s)
        : QDBusAbstractAdaptor(s), server(s) {}

public Q_SLOTS:
    // The parameter types and their order form the D-Bus signature susssasa{sv}i that clients
    // call. The trailing QDBusMessage is not part of it: Qt fills in the incoming message, which
    // is needed to withhold or refuse the reply.
    uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int expire_timeout, const QDBusMessage& message) {
        FakeNotificationServer::Call call;
        call.appName = app_name;
        call.replacesId = replaces_id;
        call.appIcon = app_icon;
        call.summary = summary;
        call.body = body;
        call.actions = actions;
        call.hints = hints;
        call.expireTimeout = expire_timeout;
        return server->notify(call, message);
    }
    QStringList GetCapabilities(const QDBusMessage& message) {
        return server->capabilities(message);
    }
    // The return value and then the non-const reference parameters become the reply's four
    // strings, in this order: name, vendor, version, spec_version.
    QString GetServerInformation(const QDBusMessage& message, QString& vendor, QString& version,
                                 QString& spec_version) {
        // The result can be ignored: once the message is marked for a delayed reply, Qt drops the
        // values set below.
        server->answerOrWithhold(message);
        vendor = QStringLiteral("Nuvrel tests");
        version = QStringLiteral("1.0");
        spec_version = QStringLiteral("1.2");
        return QStringLiteral("fake-notification-server");
    }
    void CloseNotification(uint id, const QDBusMessage& message) {
        // The signal goes out only in answer mode. Reason 3 is the specification's code for a
        // notification closed by a CloseNotification call.
        if (server->answerOrWithhold(message))
            Q_EMIT NotificationClosed(id, 3);
    }

Q_SIGNALS:
    void NotificationClosed(uint id, uint reason);
    void ActionInvoked(uint id, const QString& action_key);

private:
    FakeNotificationServer* server;
};

// What tests use to read and steer the server from another process.
class FakeNotificationsControlAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.nuvrel.FakeNotifications")
public:
    explicit FakeNotificationsControlAdaptor(FakeNotificationServer* s)
        : QDBusAbstractAdaptor(s), server(s) {}

public Q_SLOTS:
    // One JSON object per Notify call, oldest first.
    QStringList Recorded() { return server->recordedJson(); }
    // Empties the list in memory only. The record file keeps its lines and ids count on: after
    // three calls and a Clear, the next id is 4.
    void Clear() { server->clear(); }
    // "answer", "refuse", "silent" or "crash".
    bool SetMode(const QString& mode) {
        // An unknown name leaves the current mode in force and returns false to the caller.
        const auto m = FakeNotificationServer::modeNamed(mode);
        if (m)
            server->setMode(*m);
        return m.has_value();
    }
    void SetBodyMarkup(bool on) { server->setBodyMarkup(on); }

private:
    FakeNotificationServer* server;
};

FakeNotificationServer::FakeNotificationServer(const QDBusConnection& b, QObject* parent)
    : QObject(parent), bus(b) {
    // The server is the parent of both adaptors, so it deletes them, and ExportAdaptors in start()
    // finds them as its children.
    new FakeNotificationsAdaptor(this);
    new FakeNotificationsControlAdaptor(this);
}

FakeNotificationServer::~FakeNotificationServer() {
    stop();
}

bool FakeNotificationServer::start() {
    if (!bus.isConnected())
        return false;
    // The object is exported before the name is requested, so a client that sees the name appear
    // finds the object there. After a failed name request the flag stays set, and another start()
    // only asks for the name again.
    if (!registered)
        registered = bus.registerObject(objectPath, this, QDBusConnection::ExportAdaptors);
    if (!registered)
        return false;
    // Without DontQueueService a taken name would put this server in a queue, and it could become
    // the owner later, unnoticed.
    const auto reply =
        bus.interface()->registerService(serviceName, QDBusConnectionInterface::DontQueueService,
                                         QDBusConnectionInterface::DontAllowReplacement);
    return reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered;
}

void FakeNotificationServer::stop() {
    // The flag tracks the exported object, not the name, so this also cleans up after a start()
    // that failed to get the name.
    if (!registered)
        return;
    bus.unregisterService(serviceName);
    bus.unregisterObject(objectPath);
    registered = false;
}

std::optional<FakeNotificationServer::Mode> FakeNotificationServer::modeNamed(const QString& name) {
    if (name == QLatin1String("answer"))
        return Mode::answer;
    if (name == QLatin1String("refuse"))
        return Mode::refuse;
    if (name == QLatin1String("silent"))
        return Mode::silent;
    if (name == QLatin1String("crash"))
        return Mode::crash;
    return std::nullopt;
}

// Returns true only when the caller's return value will be sent as the reply.
bool FakeNotificationServer::answerOrWithhold(const QDBusMessage& message) {
    if (mode == Mode::answer)
        return true;
    if (mode == Mode::crash)
        ::kill(::getpid(), SIGKILL); // no reply, no clean-up, no core file
    // Either way the automatic reply is suppressed; a silent server then
    // simply never answers and the caller's timeout runs out.
    message.setDelayedReply(true);
    if (mode == Mode::refuse)
        bus.send(message.createErrorReply(QString::fromLatin1(refusalName),
                                          QString::fromLatin1(refusalMessage)));
    return false;
}

uint FakeNotificationServer::notify(const Call& c, const QDBusMessage& message) {
    Call call = c;
    // Counting up before use makes the first id 1, as the specification does not allow 0.
    call.id = ++lastId;
    recorded.append(call);
    if (!recordFile.isEmpty()) {
        QFile file(recordFile);
        if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            file.write(QJsonDocument(toJson(call)).toJson(QJsonDocument::Compact) + '\n');
            // Closing flushes the line to the file before answerOrWithhold may kill the process,
            // so the call that triggers a crash is on record too.
            file.close();
        }
    }
    Q_EMIT notified(call);
    answerOrWithhold(message);
    return call.id;
}

QStringList FakeNotificationServer::capabilities(const QDBusMessage& message) {
    answerOrWithhold(message);
    QStringList caps{QStringLiteral("body"), QStringLiteral("icon-static"),
                     QStringLiteral("persistence")};
    if (bodyMarkup)
        caps << QStringLiteral("body-markup");
    return caps;
}

QStringList FakeNotificationServer::recordedJson() const {
    QStringList lines;
    for (const Call& call : recorded)
        lines << QString::fromUtf8(QJsonDocument(toJson(call)).toJson(QJsonDocument::Compact));
    return lines;
}

QJsonObject FakeNotificationServer::toJson(const Call& call) {
    QJsonObject hints;
    for (auto it = call.hints.cbegin(); it != call.hints.cend(); ++it) {
        const QVariant& v = it.value();
        // Structured hints (image data and the like) are noted by their signature.
        if (v.metaType() == QMetaType::fromType<QDBusArgument>())
            hints.insert(it.key(), v.value<QDBusArgument>().currentSignature());
        else
            hints.insert(it.key(), QJsonValue::fromVariant(v));
    }
    // QJsonValue has no constructor for uint; qint64 holds the full range, where int would turn
    // ids above 2147483647 negative.
    return QJsonObject{
        {QStringLiteral("app_name"), call.appName},
        {QStringLiteral("replaces_id"), static_cast<qint64>(call.replacesId)},
        {QStringLiteral("app_icon"), call.appIcon},
        {QStringLiteral("summary"), call.summary},
        {QStringLiteral("body"), call.body},
        {QStringLiteral("actions"), QJsonArray::fromStringList(call.actions)},
        {QStringLiteral("hints"), hints},
        {QStringLiteral("expire_timeout"), call.expireTimeout},
        {QStringLiteral("id"), static_cast<qint64>(call.id)},
    };
}

#include "fake_notification_server.moc"
