// fake-remote-desktop: a desktop's org.freedesktop.impl.portal.RemoteDesktop
// backend for tests, behind the real xdg-desktop-portal frontend.
//
//   fake-remote-desktop --name BUS_NAME --record FILE [--devices N]
//
// Every call the frontend makes is appended to FILE as one JSON line, with
// its arguments and the time (ms since the epoch). The keys it is sent
// become XTest key events on the X server of $DISPLAY, the way a compositor
// types them into the focused window: the evdev keycode plus 8.
//
// It offers the device types N (1, the keyboard, unless told). Start answers
// as the user does: accept (the devices asked for), or what SetResponse set
// (1 the user said no, 2 the desktop failed). A restore token is handed out
// when persist_mode was asked, and a session started with that token again
// is recorded with "restored": true.
//
// Tests steer it on the same bus name, object /control, interface
// org.nuvrel.FakeRemoteDesktop: SetResponse(u code), CloseSessions() (the
// desktop ends every session, as KDE Plasma's "stop" does).

#include "fake_portal_backend.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QTextStream>
#include <QUuid>
#include <QVariantMap>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <utility>

namespace {

QJsonObject toJson(const QVariantMap& map) {
    QJsonObject object;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const QVariant& value = it.value();
        if (value.canConvert<QDBusArgument>())
            object.insert(it.key(), QStringLiteral("<%1>").arg(
                                        value.value<QDBusArgument>().currentSignature()));
        else
            object.insert(it.key(), QJsonValue::fromVariant(value));
    }
    return object;
}

// The impl side of a session: the frontend calls Close on it, and listens
// for Closed when the desktop ends it.
class Session : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.impl.portal.Session")
public:
    Session(QDBusConnection bus, QString path, std::function<void(const QString&)> onClose)
        : bus(std::move(bus)), path(std::move(path)), onClose(std::move(onClose)) {}

    void closeFromDesktop() {
        bus.send(QDBusMessage::createSignal(path,
                                            QStringLiteral("org.freedesktop.impl.portal."
                                                           "Session"),
                                            QStringLiteral("Closed")));
    }

public Q_SLOTS:
    void Close() { onClose(path); }

private:
    QDBusConnection bus;
    QString path;
    std::function<void(const QString&)> onClose;
};

class Backend : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.impl.portal.RemoteDesktop")
    Q_PROPERTY(uint AvailableDeviceTypes READ availableDeviceTypes)
    Q_PROPERTY(uint version READ version)
public:
    Backend(QDBusConnection bus, QString recordPath, uint devices, xcb_connection_t* x)
        : bus(std::move(bus)), recordPath(std::move(recordPath)), devices(devices), x(x) {}

    uint availableDeviceTypes() const { return devices; }
    uint version() const { return 2; }

    void record(const QString& method, QJsonObject fields) {
        fields.insert(QStringLiteral("time"), QDateTime::currentMSecsSinceEpoch());
        fake_portal::appendRecord(recordPath, method, fields);
    }

    void closeAll() {
        const auto ended = std::exchange(sessions, {});
        for (auto it = ended.cbegin(); it != ended.cend(); ++it) {
            record(QStringLiteral("emit Closed"), {{QStringLiteral("session"), it.key()}});
            it.value()->closeFromDesktop();
            bus.unregisterObject(it.key());
            it.value()->deleteLater();
        }
    }

    QDBusConnection bus;
    QString recordPath;
    uint devices = 1;
    xcb_connection_t* x = nullptr;
    uint response = 0;
    QMap<QString, Session*> sessions;
    QMap<QString, uint> selected; // session -> device types asked for
    QMap<QString, bool> persist;  // session -> persist_mode asked
    QString token;                // the one restore token handed out

public Q_SLOTS:
    uint CreateSession(const QDBusObjectPath& handle, const QDBusObjectPath& session,
                       const QString& appId, const QVariantMap& options, QVariantMap& results) {
        record(QStringLiteral("CreateSession"), {{QStringLiteral("handle"), handle.path()},
                                                 {QStringLiteral("session"), session.path()},
                                                 {QStringLiteral("app_id"), appId},
                                                 {QStringLiteral("options"), toJson(options)}});
        auto* s = new Session(bus, session.path(), [this](const QString& path) {
            record(QStringLiteral("Close"), {{QStringLiteral("session"), path}});
            if (Session* gone = sessions.take(path)) {
                bus.unregisterObject(path);
                gone->deleteLater();
            }
        });
        if (!bus.registerObject(session.path(), s, QDBusConnection::ExportAllSlots)) {
            delete s;
            return 2;
        }
        sessions.insert(session.path(), s);
        results.insert(QStringLiteral("session_id"), session.path());
        return 0;
    }

    uint SelectDevices(const QDBusObjectPath& handle, const QDBusObjectPath& session,
                       const QString& appId, const QVariantMap& options, QVariantMap&) {
        const QString restore = options.value(QStringLiteral("restore_token")).toString();
        record(QStringLiteral("SelectDevices"),
               {{QStringLiteral("handle"), handle.path()},
                {QStringLiteral("session"), session.path()},
                {QStringLiteral("app_id"), appId},
                {QStringLiteral("options"), toJson(options)},
                {QStringLiteral("restored"), !restore.isEmpty() && restore == token}});
        selected.insert(session.path(), options.value(QStringLiteral("types"), devices).toUInt());
        persist.insert(session.path(), options.value(QStringLiteral("persist_mode")).toUInt() != 0);
        return 0;
    }

    uint Start(const QDBusObjectPath& handle, const QDBusObjectPath& session, const QString& appId,
               const QString& parentWindow, const QVariantMap& options, QVariantMap& results) {
        record(QStringLiteral("Start"), {{QStringLiteral("handle"), handle.path()},
                                         {QStringLiteral("session"), session.path()},
                                         {QStringLiteral("app_id"), appId},
                                         {QStringLiteral("parent_window"), parentWindow},
                                         {QStringLiteral("options"), toJson(options)},
                                         {QStringLiteral("response"), int(response)}});
        if (response != 0)
            return response;
        results.insert(QStringLiteral("devices"), selected.value(session.path()) & devices);
        if (persist.value(session.path())) {
            if (token.isEmpty())
                token = QUuid::createUuid().toString(QUuid::WithoutBraces);
            results.insert(QStringLiteral("restore_token"), token);
        }
        return 0;
    }

    void NotifyKeyboardKeycode(const QDBusObjectPath& session, const QVariantMap& options,
                               int keycode, uint state) {
        record(QStringLiteral("NotifyKeyboardKeycode"),
               {{QStringLiteral("session"), session.path()},
                {QStringLiteral("options"), toJson(options)},
                {QStringLiteral("keycode"), keycode},
                {QStringLiteral("state"), int(state)}});
        if (!x)
            return;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
        xcb_test_fake_input(x, state ? XCB_KEY_PRESS : XCB_KEY_RELEASE, std::uint8_t(keycode + 8),
                            XCB_CURRENT_TIME, root, 0, 0, 0);
        // Taken by the server before the next key comes.
        std::free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
    }
};

class Control : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.nuvrel.FakeRemoteDesktop")
public:
    explicit Control(Backend& backend) : backend(backend) {}

public Q_SLOTS:
    void SetResponse(uint code) { backend.response = code; }
    void CloseSessions() { backend.closeAll(); }

private:
    Backend& backend;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const QString name = fake_portal::optionValue(arguments, QStringLiteral("--name"));
    const QString recordPath = fake_portal::optionValue(arguments, QStringLiteral("--record"));
    const QString devicesOption = fake_portal::optionValue(arguments, QStringLiteral("--devices"));
    const uint devices = devicesOption.isEmpty() ? 1 : devicesOption.toUInt();
    QTextStream err(stderr);
    if (name.isEmpty() || recordPath.isEmpty()) {
        err << "usage: fake-remote-desktop --name BUS_NAME --record FILE [--devices N]\n";
        return 2;
    }
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x)) {
        xcb_disconnect(x);
        x = nullptr;
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    Backend backend(bus, recordPath, devices, x);
    Control control(backend);
    if (!fake_portal::serve(bus, name, &backend, &control)) {
        err << "fake-remote-desktop: cannot serve " << name << " on the session bus\n";
        return 1;
    }
    const int status = QCoreApplication::exec();
    if (x)
        xcb_disconnect(x);
    return status;
}

#include "fake_remote_desktop_main.moc"
