#pragma once

#include <QDBusConnection>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

class QDBusError;
class QDBusMessage;

// The desktop portal's methods that ask the desktop something answer twice:
// the call's reply names an org.freedesktop.portal.Request object, and that
// object's Response signal, sometimes much later, carries the answer. Both
// portal backends call methods of this kind, through this one place.
//
// Each backend keeps its own reaction to a call the portal did not take: it
// differs between them (one gives up typing, the other may find
// GlobalShortcuts missing).
class PortalRequests : public QObject {
    Q_OBJECT
public:
    static constexpr int busDefaultTimeout = -1;

    using Answer = std::function<void(uint response, const QVariantMap& results)>;
    // The call itself failed, so no Response will come: the request is
    // already forgotten, and its `answer` is handed back for the backend to
    // answer in the portal's stead if it wants.
    using Failure =
        std::function<void(const QString& method, const QDBusError& error, const Answer& answer)>;

    // `interface` is the portal interface whose methods are called; handle
    // tokens are `tokenPrefix` followed by a count. `timeoutMs` is the calls'
    // time limit.
    PortalRequests(const QDBusConnection& bus, const QString& interface, const QString& tokenPrefix,
                   int timeoutMs, QObject* parent = nullptr);

    // Calls `method`; `arguments` come before the trailing options.
    void call(const QString& method, QVariantList arguments, QVariantMap options, Answer answer,
              Failure failure);
    // Forgets every request still waiting and makes the replies of all calls
    // made so far stale: a new session or portal has nothing to do with them.
    void dropAll();

private Q_SLOTS:
    void requestAnswered(const QDBusMessage& message);

private:
    QString requestPath(const QString& token) const;
    void watch(const QString& path);
    void unwatch(const QString& path);

    QDBusConnection bus;
    QString interface;
    QString tokenPrefix;
    int timeoutMs;
    quint64 generation = 0; // dropping makes the older replies stale
    quint64 tokens = 0;
    QMap<QString, Answer> pending; // request path -> what to do with the answer
};
