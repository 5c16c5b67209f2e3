#pragma once

// Another program's windows as a screen reader sees them: its widgets, their
// roles and names, what each list offers, and their actions, read over the
// desktop's accessibility bus (AT-SPI). The program must run with
// QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 on the same session bus; the bus itself
// is started on demand (at-spi2-core).

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace desktop_support {

class AccessibleTree {
public:
    struct Node {
        QString service;
        QString path;
    };

    AccessibleTree() = default;
    ~AccessibleTree() {
        if (connected)
            QDBusConnection::disconnectFromBus(connectionName);
    }
    AccessibleTree(const AccessibleTree&) = delete;
    AccessibleTree& operator=(const AccessibleTree&) = delete;

    // Asks the session bus where the accessibility bus is, and connects.
    bool connect() {
        const QDBusMessage reply = QDBusConnection::sessionBus().call(
            QDBusMessage::createMethodCall(
                QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")),
            QDBus::Block, callTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return false;
        const QDBusConnection bus =
            QDBusConnection::connectToBus(reply.arguments().first().toString(), connectionName);
        connected = true;
        return bus.isConnected();
    }

    // The root of the application that process `pid` registered, if it has.
    std::optional<Node> application(qint64 pid) const {
        const QDBusConnection bus(connectionName);
        for (const Node& app :
             children({QStringLiteral("org.a11y.atspi.Registry"), QString::fromLatin1(rootPath)})) {
            const auto owner = bus.interface()->servicePid(app.service);
            if (owner.isValid() && qint64(owner.value()) == pid)
                return app;
        }
        return std::nullopt;
    }

    QList<Node> children(const Node& node) const {
        const QDBusMessage reply =
            call(node, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetChildren"));
        QList<Node> list;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return list;
        const QDBusArgument array = reply.arguments().first().value<QDBusArgument>();
        array.beginArray();
        while (!array.atEnd()) {
            QString service;
            QDBusObjectPath path;
            array.beginStructure();
            array >> service >> path;
            array.endStructure();
            list.append({service, path.path()});
        }
        array.endArray();
        return list;
    }

    // "combo box", "list item", "push button", "check box" (a checkable
    // button), ...
    QString role(const Node& node) const {
        const QDBusMessage reply =
            call(node, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetRoleName"));
        return reply.arguments().isEmpty() ? QString() : reply.arguments().first().toString();
    }

    QString name(const Node& node) const {
        const QDBusMessage reply =
            call(node, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                 {QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("Name")});
        if (reply.arguments().isEmpty())
            return {};
        return reply.arguments().first().value<QDBusVariant>().variant().toString();
    }

    // Every node below `node` with that role, depth first.
    QList<Node> find(const Node& node, const QString& wantedRole, int depth = 40) const {
        QList<Node> found;
        if (depth <= 0)
            return found;
        for (const Node& child : children(node)) {
            if (role(child) == wantedRole)
                found.append(child);
            found += find(child, wantedRole, depth - 1);
        }
        return found;
    }

    // What each combo box below `node` offers, in order.
    QList<QStringList> comboBoxItems(const Node& node) const {
        QList<QStringList> lists;
        for (const Node& box : find(node, QStringLiteral("combo box"))) {
            QStringList items;
            for (const Node& item : find(box, QStringLiteral("list item")))
                items.append(name(item));
            lists.append(items);
        }
        return lists;
    }

    // Does the first action (press, or toggle for a checkable button) of the
    // first node below `node` with that role and name, as a screen reader's
    // user would; false when there is none or it refused.
    bool press(const Node& node, const QString& wantedRole, const QString& wantedName) const {
        for (const Node& candidate : find(node, wantedRole)) {
            if (name(candidate) != wantedName)
                continue;
            const QDBusMessage reply =
                call(candidate, QStringLiteral("org.a11y.atspi.Action"), QStringLiteral("DoAction"),
                     {QVariant::fromValue(qint32(0))});
            return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                   reply.arguments().first().toBool();
        }
        return false;
    }

private:
    static constexpr const char* rootPath = "/org/a11y/atspi/accessible/root";
    static constexpr int callTimeoutMs = 10000;

    QDBusMessage call(const Node& node, const QString& interface, const QString& method,
                      const QVariantList& arguments = {}) const {
        QDBusMessage message =
            QDBusMessage::createMethodCall(node.service, node.path, interface, method);
        message.setArguments(arguments);
        return QDBusConnection(connectionName).call(message, QDBus::Block, callTimeoutMs);
    }

    const QString connectionName = QStringLiteral("nuvrel-test-accessibility");
    bool connected = false;
};

} // namespace desktop_support
