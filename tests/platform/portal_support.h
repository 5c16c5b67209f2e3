#pragma once

// The desktop portal for tests: Debian's real xdg-desktop-portal frontend on
// the private session bus, with the fake GlobalShortcuts backend behind it.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <signal.h>

class TestPortal {
public:
    static inline const QString backendName = QStringLiteral("org.nuvrel.test.GlobalShortcuts");
    static inline const QString frontendName = QStringLiteral("org.freedesktop.portal.Desktop");
    static inline const QString desktopName = QStringLiteral("nuvrel-test");
    static inline const QString remoteDesktopName = QStringLiteral("org.nuvrel.test.RemoteDesktop");

    ~TestPortal() { stop(); }

    // What stands behind the frontend: the fake GlobalShortcuts backend (as
    // a desktop that binds on request, or as KDE Plasma 5.27), or no backend
    // with GlobalShortcuts at all (GNOME 43 and older).
    enum class Backend { shortcuts, kde, none };

    // The backend first, then the frontend that finds it through the .portal
    // file. The frontend sees only the portal definitions written here, so
    // the backends installed on the machine never take part.
    bool start(Backend kind) {
        if (!dir.isValid())
            return false;
        if (kind != Backend::none && !startBackend(kind == Backend::kde))
            return false;
        return declare(kind != Backend::none) && startFrontend();
    }

    bool startBackend(bool kde) {
        QStringList arguments{QStringLiteral("--name"), backendName, QStringLiteral("--record"),
                              recordPath()};
        if (kde)
            arguments << QStringLiteral("--kde");
        backend.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        backend.start(QStringLiteral(FAKE_GLOBAL_SHORTCUTS), arguments);
        return QTest::qWaitFor([] { return owned(backendName); }, 20000);
    }

    // The private portal definitions: the fake backend's, or none at all.
    bool declare(bool withShortcuts) {
        const QString portals = definitionsPath();
        if (!QDir().mkpath(portals) || !QDir().mkpath(dir.path() + QStringLiteral("/data")) ||
            !QDir().mkpath(dir.path() + QStringLiteral("/config")))
            return false;
        QFile declaration(portals + QStringLiteral("/nuvrel-test.portal"));
        if (!withShortcuts)
            return !declaration.exists() || declaration.remove();
        if (!declaration.open(QIODevice::WriteOnly))
            return false;
        declaration.write(QStringLiteral("[portal]\nDBusName=%1\nInterfaces=org.freedesktop.impl."
                                         "portal.GlobalShortcuts;\nUseIn=%2\n")
                              .arg(backendName, desktopName)
                              .toUtf8());
        return true;
    }

    QString definitionsPath() const { return dir.path() + QStringLiteral("/portals"); }

    // The fake RemoteDesktop backend (`program`), declared in a definition
    // of its own beside the shortcuts' one; before the frontend starts.
    bool startRemoteDesktop(const QString& program, const QStringList& extra = {}) {
        if (!QDir().mkpath(definitionsPath()))
            return false;
        QFile declaration(definitionsPath() + QStringLiteral("/nuvrel-test-keys.portal"));
        if (!declaration.open(QIODevice::WriteOnly))
            return false;
        declaration.write(QStringLiteral("[portal]\nDBusName=%1\nInterfaces=org.freedesktop.impl."
                                         "portal.RemoteDesktop;\nUseIn=%2\n")
                              .arg(remoteDesktopName, desktopName)
                              .toUtf8());
        declaration.close();
        remoteDesktop.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        remoteDesktop.start(program,
                            QStringList{QStringLiteral("--name"), remoteDesktopName,
                                        QStringLiteral("--record"), remoteDesktopRecordPath()} +
                                extra);
        return QTest::qWaitFor([] { return owned(remoteDesktopName); }, 20000);
    }
    QString remoteDesktopRecordPath() const { return dir.path() + QStringLiteral("/keys.jsonl"); }
    QList<QJsonObject> remoteDesktopCalls(const QString& method) const {
        QList<QJsonObject> list;
        QFile file(remoteDesktopRecordPath());
        if (!file.open(QIODevice::ReadOnly))
            return list;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QJsonObject call = QJsonDocument::fromJson(line).object();
            if (!line.trimmed().isEmpty() &&
                call.value(QStringLiteral("method")).toString() == method)
                list << call;
        }
        return list;
    }
    bool controlRemoteDesktop(const QString& method, const QVariantList& arguments = {}) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(remoteDesktopName, QStringLiteral("/control"),
                                           QStringLiteral("org.nuvrel.FakeRemoteDesktop"), method);
        call.setArguments(arguments);
        return QDBusConnection::sessionBus().call(call, QDBus::Block, 20000).type() ==
               QDBusMessage::ReplyMessage;
    }
    QProcess remoteDesktop;

    bool startFrontend() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Debian 12's frontend reads its definitions from XDG_DESKTOP_PORTAL_DIR
        // alone; later ones also read portals.conf from the XDG data and
        // config folders and the definitions from XDG_DATA_DIRS. All of them
        // point into the private folder.
        environment.insert(QStringLiteral("XDG_DESKTOP_PORTAL_DIR"), definitionsPath());
        environment.insert(QStringLiteral("XDG_DATA_DIRS"), dir.path() + QStringLiteral("/data"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.path() + QStringLiteral("/data"));
        environment.insert(QStringLiteral("XDG_CONFIG_DIRS"),
                           dir.path() + QStringLiteral("/config"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                           dir.path() + QStringLiteral("/config"));
        environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), desktopName);
        // GIO's monitors abort without GSettings schemas; they decide nothing
        // about portals.
        environment.insert(QStringLiteral("GSETTINGS_SCHEMA_DIR"),
                           QStringLiteral("/usr/share/glib-2.0/schemas"));
        frontend.setProcessEnvironment(environment);
        frontend.setStandardOutputFile(dir.path() + QStringLiteral("/frontend.log"),
                                       QIODevice::Append);
        frontend.setStandardErrorFile(dir.path() + QStringLiteral("/frontend.log"),
                                      QIODevice::Append);
        // --replace: a frontend the bus started on demand may hold the name.
        frontend.start(QStringLiteral("/usr/libexec/xdg-desktop-portal"),
                       {QStringLiteral("--replace")});
        return QTest::qWaitFor(
            [this] {
                return owned(frontendName) &&
                       ownerPid(frontendName) == static_cast<uint>(frontend.processId());
            },
            20000);
    }

    // A frontend that holds its name but answers nothing, like one stuck in
    // its start; resume() lets it answer what was asked meanwhile.
    bool pause() { return ::kill(static_cast<pid_t>(frontend.processId()), SIGSTOP) == 0; }
    bool resume() { return ::kill(static_cast<pid_t>(frontend.processId()), SIGCONT) == 0; }

    void stopFrontend() {
        if (frontend.state() == QProcess::NotRunning)
            return;
        resume();
        frontend.terminate();
        if (!frontend.waitForFinished(10000)) {
            frontend.kill();
            frontend.waitForFinished(5000);
        }
    }

    void stop() {
        stopFrontend();
        if (backend.state() != QProcess::NotRunning) {
            backend.kill();
            backend.waitForFinished(5000);
        }
        if (remoteDesktop.state() != QProcess::NotRunning) {
            remoteDesktop.kill();
            remoteDesktop.waitForFinished(5000);
        }
    }

    QString recordPath() const { return dir.path() + QStringLiteral("/calls.jsonl"); }

    // Every call the backend received, in order.
    QList<QJsonObject> calls() const {
        QList<QJsonObject> list;
        QFile file(recordPath());
        if (!file.open(QIODevice::ReadOnly))
            return list;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.trimmed().isEmpty())
                list << QJsonDocument::fromJson(line).object();
        }
        return list;
    }
    QList<QJsonObject> callsOf(const QString& method) const {
        QList<QJsonObject> list;
        for (const QJsonObject& call : calls()) {
            if (call.value(QStringLiteral("method")).toString() == method)
                list << call;
        }
        return list;
    }

    // A control call on the fake backend.
    bool control(const QString& method, const QVariantList& arguments = {}) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            backendName, QStringLiteral("/control"),
            QStringLiteral("org.nuvrel.FakeGlobalShortcuts"), method);
        call.setArguments(arguments);
        return QDBusConnection::sessionBus().call(call, QDBus::Block, 20000).type() ==
               QDBusMessage::ReplyMessage;
    }

    static bool owned(const QString& name) {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
    }
    static uint ownerPid(const QString& name) {
        return QDBusConnection::sessionBus().interface()->servicePid(name).value();
    }

    QTemporaryDir dir;
    QProcess backend;
    QProcess frontend;
};

// The id -> properties of a recorded call's "shortcuts" (or options.shortcuts).
inline QMap<QString, QJsonObject> shortcutsOf(const QJsonValue& list) {
    QMap<QString, QJsonObject> map;
    for (const QJsonValue& entry : list.toArray()) {
        QJsonObject properties = entry.toObject();
        const QString id = properties.take(QStringLiteral("id")).toString();
        map.insert(id, properties);
    }
    return map;
}

// The keys a RemoteDesktop backend was sent, as "+29" (pressed) and "-29"
// (released), in the order it got them.
inline QStringList keyOrder(const QList<QJsonObject>& typed) {
    QStringList order;
    for (const QJsonObject& key : typed)
        order << QStringLiteral("%1%2")
                     .arg(key.value(QStringLiteral("state")).toInt() ? '+' : '-')
                     .arg(key.value(QStringLiteral("keycode")).toInt());
    return order;
}

// Each key pressed before it is released, none pressed twice, and none left
// down at the end: what a desktop needs to type what was meant.
inline bool keysBalanced(const QStringList& order) {
    QSet<QString> down;
    for (const QString& key : order) {
        const QString code = key.mid(1);
        if (key.startsWith(QLatin1Char('+'))) {
            if (down.contains(code))
                return false;
            down.insert(code);
        } else if (!down.remove(code)) {
            return false;
        }
    }
    return down.isEmpty();
}
