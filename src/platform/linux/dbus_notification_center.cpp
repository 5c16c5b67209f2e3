#include "platform/linux/dbus_notification_center.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QVariantMap>

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");
const QString interfaceName = QStringLiteral("org.freedesktop.Notifications");

QDBusMessage methodCall(const QString& method) {
    return QDBusMessage::createMethodCall(service, objectPath, interfaceName, method);
}

QString describe(const QDBusError& error) {
    return error.message().isEmpty() ? error.name() : error.message();
}

} // namespace

DBusNotificationCenter::DBusNotificationCenter(QObject* parent)
    : DBusNotificationCenter(QDBusConnection::sessionBus(), parent) {}

DBusNotificationCenter::DBusNotificationCenter(const QDBusConnection& b, QObject* parent)
    : QObject(parent), bus(b) {
    // A different server may render bodies differently: forget what the last
    // one said the moment the name changes hands.
    serverWatcher =
        new QDBusServiceWatcher(service, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(serverWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] {
        ++capabilitiesGeneration;
        if (markup != Markup::asking)
            markup = Markup::unknown;
    });
}

DBusNotificationCenter::~DBusNotificationCenter() = default;

QString DBusNotificationCenter::escapedBody(const QString& body) {
    QString escaped;
    escaped.reserve(body.size());
    for (const QChar c : body) {
        if (c == u'&')
            escaped += QStringLiteral("&amp;");
        else if (c == u'<')
            escaped += QStringLiteral("&lt;");
        else if (c == u'>')
            escaped += QStringLiteral("&gt;");
        else
            escaped += c;
    }
    return escaped;
}

void DBusNotificationCenter::requestAuthorization(
    std::function<void(const NotificationAuthorization&)> completion) {
    using Answer = NotificationAuthorization::Answer;
    const quint64 generation = capabilitiesGeneration;
    auto* watcher = new QDBusPendingCallWatcher(
        bus.asyncCall(methodCall(QStringLiteral("GetServerInformation")), replyTimeout), this);
    connect(
        watcher, &QDBusPendingCallWatcher::finished, this,
        [this, watcher, generation, completion = std::move(completion)] {
            watcher->deleteLater();
            if (!watcher->isError()) {
                completion({Answer::granted, std::nullopt});
                return;
            }
            const QDBusError error = watcher->error();
            switch (error.type()) {
            case QDBusError::ServiceUnknown:
                completion(
                    {Answer::noAnswer, QStringLiteral("no notification server is running (%1)")
                                           .arg(describe(error))});
                return;
            case QDBusError::Disconnected:
                completion(
                    {Answer::noAnswer,
                     QStringLiteral("the session bus is not reachable (%1)").arg(describe(error))});
                return;
            case QDBusError::NoReply:
            case QDBusError::Timeout:
            case QDBusError::TimedOut:
                break;
            default:
                completion({Answer::denied, describe(error)});
                return;
            }
            // The bus says the same for a server that went away mid-call and
            // for one that is still there but silent: whether it is still
            // there tells them apart.
            QDBusMessage owner = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
            owner << service;
            auto* check = new QDBusPendingCallWatcher(bus.asyncCall(owner, replyTimeout), this);
            connect(check, &QDBusPendingCallWatcher::finished, this,
                    [this, check, generation, error, completion] {
                        check->deleteLater();
                        const QDBusPendingReply<bool> hasOwner = *check;
                        const bool stillThere = !hasOwner.isError() && hasOwner.value() &&
                                                generation == capabilitiesGeneration;
                        if (stillThere)
                            completion({Answer::noAnswer,
                                        QStringLiteral("the notification server did not answer "
                                                       "within %1 seconds")
                                            .arg(replyTimeout / 1000.0)});
                        else
                            completion({Answer::noAnswer,
                                        QStringLiteral("the notification server stopped before it "
                                                       "answered; it may have crashed (%1)")
                                            .arg(describe(error))});
                    });
        });
    // Launch is the natural moment to learn how bodies are shown, so the first
    // notification need not wait for it.
    if (markup == Markup::unknown)
        askCapabilities();
}

void DBusNotificationCenter::add(const NotificationRequest& request,
                                 std::function<void(std::optional<QString>)> completion) {
    // Until the server has said whether it renders markup, hold the request
    // back: guessing wrong would show either stray entities or a prompt name's
    // tags rendered as formatting. The wait is one round trip, and requests
    // keep their order.
    if (markup == Markup::unknown || markup == Markup::asking) {
        waiting.push_back({request, std::move(completion)});
        if (markup == Markup::unknown)
            askCapabilities();
        return;
    }
    send(request, markup == Markup::rendered, std::move(completion));
}

void DBusNotificationCenter::askCapabilities() {
    markup = Markup::asking;
    const quint64 generation = capabilitiesGeneration;
    auto* watcher = new QDBusPendingCallWatcher(
        bus.asyncCall(methodCall(QStringLiteral("GetCapabilities")), replyTimeout), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        const QDBusPendingReply<QStringList> reply = *watcher;
        Markup answer = Markup::plain;
        if (!reply.isError() && reply.value().contains(QStringLiteral("body-markup")))
            answer = Markup::rendered;
        // A failed question is asked again next time: the server may simply
        // not be running yet. An answer from a server that has since been
        // replaced serves the requests already waiting but is not kept.
        markup =
            (!reply.isError() && generation == capabilitiesGeneration) ? answer : Markup::unknown;
        std::deque<Pending> ready;
        ready.swap(waiting);
        for (Pending& p : ready)
            send(p.request, answer == Markup::rendered, std::move(p.completion));
    });
}

void DBusNotificationCenter::send(const NotificationRequest& request, bool rendersMarkup,
                                  std::function<void(std::optional<QString>)> completion) {
    const QString body = rendersMarkup ? escapedBody(request.body) : request.body;
    QVariantMap hints;
    hints.insert(QStringLiteral("category"), request.categoryIdentifier);
    hints.insert(QStringLiteral("x-nuvrel-request-id"), request.identifier);
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("nuvrel"));
    // Outcome sounds are played by the program itself; the notification stays silent.
    hints.insert(QStringLiteral("suppress-sound"), true);

    QDBusMessage message = methodCall(QStringLiteral("Notify"));
    message << QStringLiteral("Nuvrel") << 0u << QStringLiteral("nuvrel") << request.title << body
            << QStringList() << hints << -1;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, replyTimeout), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [watcher, completion = std::move(completion)] {
                watcher->deleteLater();
                if (watcher->isError())
                    completion(describe(watcher->error()));
                else
                    completion(std::nullopt);
            });
}
