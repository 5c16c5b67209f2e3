/*
 * Sends portal method calls whose real answer comes later as a Response signal, and hands that
 * answer to the callback given with the call. call() works out the request's object path
 * beforehand, subscribes to it and files the callback in `pending` under that path;
 * requestAnswered() looks the path up there, removes the entry and runs the callback. A failed
 * call or dropAll() removes the entry and its subscription as well.
 */
#include "platform/linux/portal_requests.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");

// A map that came over D-Bus can still be packed in a QDBusArgument, which QVariant::toMap() would
// turn into an empty map, so that case is unpacked first.
QVariantMap toMap(const QVariant& value) {
    if (value.canConvert<QDBusArgument>())
        return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
    return value.toMap();
}

} // namespace

PortalRequests::PortalRequests(const QDBusConnection& b, const QString& i, const QString& prefix,
                               int timeout, QObject* parent)
    : QObject(parent), bus(b), interface(i), tokenPrefix(prefix), timeoutMs(timeout) {}

void PortalRequests::call(const QString& method, QVariantList arguments, QVariantMap options,
                          Answer answer, Failure failure) {
    // The count goes on across dropAll(), so two calls of this object do not share a token, and a
    // late Response to a dropped request cannot match a newer one.
    const QString token = tokenPrefix + QString::number(++tokens);
    options.insert(QStringLiteral("handle_token"), token);
    const QString path = requestPath(token);
    // Subscribed before the call: the answer may come before the reply does.
    watch(path);
    pending.insert(path, answer);
    QDBusMessage message =
        QDBusMessage::createMethodCall(portalService, portalPath, interface, method);
    arguments.append(options);
    message.setArguments(arguments);
    const quint64 asked = generation;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, timeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, path, method, asked, failure](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                // dropAll() has removed the entry already, so a stale reply stops here and does
                // not reach `failure` either.
                if (asked != generation)
                    return;
                const QDBusPendingReply<QDBusObjectPath> reply = *w;
                if (reply.isError()) {
                    unwatch(path);
                    const Answer dropped = pending.take(path);
                    if (failure)
                        failure(method, reply.error(), dropped);
                    return;
                }
                const QString handle = reply.value().path();
                // If the Response came before this reply, `pending` no longer has the path and
                // there is nothing to move.
                if (handle != path && pending.contains(path)) {
                    // An older portal that chose its own path.
                    unwatch(path);
                    pending.insert(handle, pending.take(path));
                    watch(handle);
                }
            });
}

void PortalRequests::dropAll() {
    ++generation;
    for (auto it = pending.cbegin(); it != pending.cend(); ++it)
        unwatch(it.key());
    pending.clear();
}

void PortalRequests::requestAnswered(const QDBusMessage& message) {
    const QString path = message.path();
    const auto it = pending.find(path);
    if (it == pending.end())
        return;
    // Copied out because the erase ends the iterator. The entry goes before the answer runs, since
    // the answer may start another call() or dropAll() and change `pending`.
    const Answer answer = it.value();
    pending.erase(it);
    unwatch(path);
    const QVariantList arguments = message.arguments();
    if (arguments.size() < 2)
        return;
    answer(arguments.at(0).toUInt(), toMap(arguments.at(1)));
}

QString PortalRequests::requestPath(const QString& token) const {
    // The portal's documented request path: the caller's unique name without
    // the colon, dots as underscores, then the token.
    QString sender = bus.baseService();
    if (sender.startsWith(QLatin1Char(':')))
        sender.remove(0, 1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    // For example, the unique name ":1.42" and the token "nuvrel3" give
    // "/org/freedesktop/portal/desktop/request/1_42/nuvrel3".
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

void PortalRequests::watch(const QString& path) {
    bus.connect(portalService, path, requestInterface, QStringLiteral("Response"), this,
                SLOT(requestAnswered(QDBusMessage)));
}

void PortalRequests::unwatch(const QString& path) {
    bus.disconnect(portalService, path, requestInterface, QStringLiteral("Response"), this,
                   SLOT(requestAnswered(QDBusMessage)));
}
