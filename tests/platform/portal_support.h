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
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

class TestPortal {
public:
    static inline const QString backendName = QStringLiteral("org.nuvrel.test.GlobalShortcuts");
    static inline const QString frontendName = QStringLiteral("org.freedesktop.portal.Desktop");
    static inline const QString desktopName = QStringLiteral("nuvrel-test");

    ~TestPortal() { stop(); }

    // The backend first, then the frontend that finds it through the .portal file.
    bool start(bool kde) {
        if (!dir.isValid())
            return false;
        QFile declaration(dir.path() + QStringLiteral("/nuvrel-test.portal"));
        if (!declaration.open(QIODevice::WriteOnly))
            return false;
        declaration.write(QStringLiteral("[portal]\nDBusName=%1\nInterfaces=org.freedesktop.impl."
                                         "portal.GlobalShortcuts;\nUseIn=%2\n")
                              .arg(backendName, desktopName)
                              .toUtf8());
        declaration.close();

        QStringList arguments{QStringLiteral("--name"), backendName, QStringLiteral("--record"),
                              recordPath()};
        if (kde)
            arguments << QStringLiteral("--kde");
        backend.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        backend.start(QStringLiteral(FAKE_GLOBAL_SHORTCUTS), arguments);
        if (!QTest::qWaitFor([] { return owned(backendName); }, 20000))
            return false;
        return startFrontend();
    }

    bool startFrontend() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DESKTOP_PORTAL_DIR"), dir.path());
        environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), desktopName);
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

    void stopFrontend() {
        if (frontend.state() == QProcess::NotRunning)
            return;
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
