// fake-global-shortcuts: a desktop's org.freedesktop.impl.portal.GlobalShortcuts
// backend for tests, behind the real xdg-desktop-portal frontend.
//
//   fake-global-shortcuts --name BUS_NAME --record FILE [--kde]
//
// Every call the frontend makes is appended to FILE as one JSON line, with
// its arguments. Shortcuts it has bound stay bound for as long as it runs, so
// a second start of a client finds them listed.
//
// Without --kde it behaves like a desktop that registers shortcuts only
// through BindShortcuts, answering at once (as if the user accepted the
// dialog). With --kde it behaves like KDE Plasma 5.27: CreateSession's
// "shortcuts" option registers the shortcuts, and a BindShortcuts call is only
// recorded ("dialog": true), as it would open System Settings there. Like
// KDE's backend it also keeps every session it has made, and refuses a new
// one on a path it still holds (a client's fixed token after the frontend
// restarted): recorded with "refused": true.
//
// Tests steer it on the same bus name, object /control, interface
// org.nuvrel.FakeGlobalShortcuts: Activate(s id), Deactivate(s id),
// ActivateForeign(s id) (an activation for a session that is not a client's),
// ChooseTrigger(s id, s description) (the trigger the desktop reports from
// now on; with a ShortcutsChanged signal when the id is bound),
// SetBindResponse(u code) (0 accept, 1 cancel, 2 fail),
// RefuseSessions(u count) (the next `count` CreateSession calls fail).

#include "fake_portal_backend.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QTextStream>
#include <QVariantMap>

namespace {

using fake_portal::portalPath;

const QString implInterface = QStringLiteral("org.freedesktop.impl.portal.GlobalShortcuts");

} // namespace

// One shortcut as the portal passes it: an id and its properties.
struct FakeShortcut {
    QString id;
    QVariantMap properties;
};

QDBusArgument& operator<<(QDBusArgument& argument, const FakeShortcut& s) {
    argument.beginStructure();
    argument << s.id << s.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, FakeShortcut& s) {
    argument.beginStructure();
    argument >> s.id >> s.properties;
    argument.endStructure();
    return argument;
}

Q_DECLARE_METATYPE(FakeShortcut)

namespace {

QList<FakeShortcut> shortcutsFrom(const QVariant& value) {
    if (value.canConvert<QDBusArgument>())
        return qdbus_cast<QList<FakeShortcut>>(value.value<QDBusArgument>());
    return value.value<QList<FakeShortcut>>();
}

QJsonValue toJson(const QVariant& value);

QJsonArray toJson(const QList<FakeShortcut>& list) {
    QJsonArray array;
    for (const FakeShortcut& s : list) {
        QJsonObject entry{{QStringLiteral("id"), s.id}};
        for (auto it = s.properties.cbegin(); it != s.properties.cend(); ++it)
            entry.insert(it.key(), toJson(it.value()));
        array.append(entry);
    }
    return array;
}

QJsonValue toJson(const QVariant& value) {
    if (value.typeId() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    if (value.canConvert<QDBusArgument>()) {
        const QDBusArgument argument = value.value<QDBusArgument>();
        if (argument.currentSignature() == QLatin1String("a(sa{sv})"))
            return toJson(shortcutsFrom(value));
        if (argument.currentSignature() == QLatin1String("a{sv}")) {
            QJsonObject object;
            const QVariantMap map = qdbus_cast<QVariantMap>(argument);
            for (auto it = map.cbegin(); it != map.cend(); ++it)
                object.insert(it.key(), toJson(it.value()));
            return object;
        }
        return QStringLiteral("<%1>").arg(argument.currentSignature());
    }
    if (value.typeId() == QMetaType::QVariantMap) {
        QJsonObject object;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            object.insert(it.key(), toJson(it.value()));
        return object;
    }
    return QJsonValue::fromVariant(value);
}

class Backend : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.impl.portal.GlobalShortcuts")
    Q_PROPERTY(uint version READ version)
public:
    Backend(QDBusConnection bus, QString recordPath, bool kde)
        : bus(std::move(bus)), recordPath(std::move(recordPath)), kde(kde) {}

    uint version() const { return 1; }

    void record(const QString& method, const QJsonObject& fields) {
        fake_portal::appendRecord(recordPath, method, fields);
    }

    QVariantMap describe(const QString& id) const {
        QVariantMap properties = bound.value(id);
        if (chosen.contains(id))
            properties.insert(QStringLiteral("trigger_description"), chosen.value(id));
        return properties;
    }

    QList<FakeShortcut> boundList() const {
        QList<FakeShortcut> list;
        for (auto it = bound.cbegin(); it != bound.cend(); ++it)
            list.append(FakeShortcut{it.key(), describe(it.key())});
        return list;
    }

    void take(const QList<FakeShortcut>& list) {
        for (const FakeShortcut& s : list) {
            QVariantMap properties;
            properties.insert(QStringLiteral("description"),
                              s.properties.value(QStringLiteral("description")));
            // A real desktop writes the trigger in its own words.
            const QString preferred =
                s.properties.value(QStringLiteral("preferred_trigger")).toString();
            properties.insert(QStringLiteral("trigger_description"),
                              preferred.isEmpty() ? QString()
                                                  : QStringLiteral("Desktop: ") + preferred);
            bound.insert(s.id, properties);
        }
    }

    void emitForSessions(const QString& name, const QString& id) {
        for (const QString& session : sessions)
            emitFor(session, name, id);
    }

    void emitFor(const QString& session, const QString& name, const QString& id) {
        QDBusMessage signal = QDBusMessage::createSignal(portalPath, implInterface, name);
        signal << QVariant::fromValue(QDBusObjectPath(session)) << id
               << static_cast<qulonglong>(QDateTime::currentMSecsSinceEpoch()) << QVariantMap();
        bus.send(signal);
        record(QStringLiteral("emit ") + name,
               {{QStringLiteral("session"), session}, {QStringLiteral("id"), id}});
    }

    void emitChanged() {
        for (const QString& session : sessions) {
            QDBusMessage signal = QDBusMessage::createSignal(portalPath, implInterface,
                                                             QStringLiteral("ShortcutsChanged"));
            signal << QVariant::fromValue(QDBusObjectPath(session))
                   << QVariant::fromValue(boundList());
            bus.send(signal);
        }
        record(QStringLiteral("emit ShortcutsChanged"),
               {{QStringLiteral("shortcuts"), toJson(boundList())}});
    }

    QDBusConnection bus;
    QString recordPath;
    bool kde = false;
    uint bindResponse = 0;
    uint sessionsToRefuse = 0;
    QStringList sessions;
    QMap<QString, QVariantMap> bound;
    QMap<QString, QString> chosen;

public Q_SLOTS:
    uint CreateSession(const QDBusObjectPath& handle, const QDBusObjectPath& session,
                       const QString& appId, const QVariantMap& options, QVariantMap& results) {
        QJsonObject fields{{QStringLiteral("handle"), handle.path()},
                           {QStringLiteral("session"), session.path()},
                           {QStringLiteral("app_id"), appId}};
        QJsonObject optionFields;
        for (auto it = options.cbegin(); it != options.cend(); ++it)
            optionFields.insert(it.key(), toJson(it.value()));
        fields.insert(QStringLiteral("options"), optionFields);
        const bool refused = (kde && sessions.contains(session.path())) || sessionsToRefuse > 0;
        fields.insert(QStringLiteral("refused"), refused);
        record(QStringLiteral("CreateSession"), fields);
        if (refused) {
            if (sessionsToRefuse > 0)
                --sessionsToRefuse;
            return 2;
        }
        if (!sessions.contains(session.path()))
            sessions.append(session.path());
        if (kde)
            take(shortcutsFrom(options.value(QStringLiteral("shortcuts"))));
        results.insert(QStringLiteral("session_handle"), session.path());
        // The frontend of portal 1.16 passes this list on and expects it.
        results.insert(QStringLiteral("shortcuts"), QVariant::fromValue(boundList()));
        return 0;
    }

    uint BindShortcuts(const QDBusObjectPath& handle, const QDBusObjectPath& session,
                       const QList<FakeShortcut>& shortcuts, const QString& parentWindow,
                       const QVariantMap& options, QVariantMap& results) {
        QJsonObject optionFields;
        for (auto it = options.cbegin(); it != options.cend(); ++it)
            optionFields.insert(it.key(), toJson(it.value()));
        record(QStringLiteral("BindShortcuts"), {{QStringLiteral("handle"), handle.path()},
                                                 {QStringLiteral("session"), session.path()},
                                                 {QStringLiteral("shortcuts"), toJson(shortcuts)},
                                                 {QStringLiteral("parent_window"), parentWindow},
                                                 {QStringLiteral("options"), optionFields},
                                                 {QStringLiteral("dialog"), kde},
                                                 {QStringLiteral("response"), int(bindResponse)}});
        if (bindResponse != 0)
            return bindResponse;
        if (!kde)
            take(shortcuts);
        QList<FakeShortcut> answer;
        for (const FakeShortcut& s : shortcuts) {
            if (bound.contains(s.id))
                answer.append(FakeShortcut{s.id, describe(s.id)});
        }
        results.insert(QStringLiteral("shortcuts"), QVariant::fromValue(answer));
        return 0;
    }

    uint ListShortcuts(const QDBusObjectPath& handle, const QDBusObjectPath& session,
                       QVariantMap& results) {
        record(QStringLiteral("ListShortcuts"), {{QStringLiteral("handle"), handle.path()},
                                                 {QStringLiteral("session"), session.path()}});
        results.insert(QStringLiteral("shortcuts"), QVariant::fromValue(boundList()));
        return 0;
    }
};

class Control : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.nuvrel.FakeGlobalShortcuts")
public:
    explicit Control(Backend& backend) : backend(backend) {}

public Q_SLOTS:
    void Activate(const QString& id) { backend.emitForSessions(QStringLiteral("Activated"), id); }
    void Deactivate(const QString& id) {
        backend.emitForSessions(QStringLiteral("Deactivated"), id);
    }
    void ActivateForeign(const QString& id) {
        backend.emitFor(QStringLiteral("/org/freedesktop/portal/desktop/session/1_99/other"),
                        QStringLiteral("Activated"), id);
    }
    void ChooseTrigger(const QString& id, const QString& description) {
        backend.chosen.insert(id, description);
        if (backend.bound.contains(id))
            backend.emitChanged();
    }
    void SetBindResponse(uint code) { backend.bindResponse = code; }
    void RefuseSessions(uint count) { backend.sessionsToRefuse = count; }

private:
    Backend& backend;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const QString name = fake_portal::optionValue(arguments, QStringLiteral("--name"));
    const QString recordPath = fake_portal::optionValue(arguments, QStringLiteral("--record"));
    const bool kde = arguments.contains(QStringLiteral("--kde"));
    QTextStream err(stderr);
    if (name.isEmpty() || recordPath.isEmpty()) {
        err << "usage: fake-global-shortcuts --name BUS_NAME --record FILE [--kde]\n";
        return 2;
    }
    qDBusRegisterMetaType<FakeShortcut>();
    qDBusRegisterMetaType<QList<FakeShortcut>>();

    QDBusConnection bus = QDBusConnection::sessionBus();
    Backend backend(bus, recordPath, kde);
    Control control(backend);
    if (!fake_portal::serve(bus, name, &backend, &control)) {
        err << "fake-global-shortcuts: cannot serve " << name << " on the session bus\n";
        return 1;
    }
    return QCoreApplication::exec();
}

#include "fake_global_shortcuts_main.moc"
