#pragma once

#include "desktop/notification_center.h"

#include <QDBusConnection>
#include <QObject>

#include <deque>

class QDBusServiceWatcher;

// org.freedesktop.Notifications on the session bus. Every call is
// asynchronous, so a slow, silent or absent server never holds up the main
// thread; completions run on the thread that made the call (the main thread)
// once the server answers, fails, or the reply timeout passes.
//
// The desktop has no permission prompt: authorization asks the server for its
// identity, and an answer counts as permission. An error the server sends is
// a refusal; no server, one that stops before it answers, or one that never
// answers is no answer at all, and is reported as what it was.
class DBusNotificationCenter : public QObject, public NotificationCenter {
    Q_OBJECT
public:
    explicit DBusNotificationCenter(QObject* parent = nullptr);
    // Tests pass a bus of their own choosing.
    explicit DBusNotificationCenter(const QDBusConnection& bus, QObject* parent = nullptr);
    ~DBusNotificationCenter() override;

    void
    requestAuthorization(std::function<void(const NotificationAuthorization&)> completion) override;
    void add(const NotificationRequest& request,
             std::function<void(std::optional<QString> error)> completion) override;

    // How long a call waits for the server before it counts as failed.
    void setReplyTimeout(int milliseconds) { replyTimeout = milliseconds; }

    // Escapes the characters the server would read as markup.
    static QString escapedBody(const QString& body);

private:
    enum class Markup { unknown, asking, rendered, plain };
    struct Pending {
        NotificationRequest request;
        std::function<void(std::optional<QString>)> completion;
    };

    void askCapabilities();
    void send(const NotificationRequest& request, bool rendersMarkup,
              std::function<void(std::optional<QString>)> completion);

    QDBusConnection bus;
    QDBusServiceWatcher* serverWatcher = nullptr;
    int replyTimeout = 10000;
    Markup markup = Markup::unknown;
    quint64 capabilitiesGeneration = 0;
    // Requests held back until the server has said whether it renders markup.
    std::deque<Pending> waiting;
};
