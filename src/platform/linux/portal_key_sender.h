#pragma once

#include "desktop/credential_store.h"
#include "desktop/key_sender.h"
#include "platform/linux/portal_requests.h"
#include "platform/linux/xtest_key_sender.h"

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QVariantMap>

#include <functional>

class QDBusMessage;
class QDBusServiceWatcher;
struct xcb_connection_t;

// Keys typed through the desktop portal (org.freedesktop.portal.
// RemoteDesktop), the one way a program may type into Wayland windows.
//
// One session, with the keyboard alone, is created once replacing is wanted
// (prepare()) and kept open while the program runs: the desktop asks the
// user when it starts (GNOME shows a dialog, KDE Plasma a notification).
// Where the portal can keep the permission (version 2 and later), the token
// it gives back is kept in the keyring, so that it asks only once; older
// portals ask once per login. Where the portal has no keyboard, the user
// refuses or the desktop ends the session, keys are not sent and runs keep to
// the clipboard; prepare() asks again.
//
// Keys are sent as evdev keycodes. They are found in the X keymap of
// XWayland, which the compositor keeps equal to its own, with the same rule
// as the X11 path: the active layout's key, or the first layout's that has
// the letter.
//
// Everything is asynchronous: a dialog left open holds nothing up.
class PortalKeySender : public QObject, public KeySender {
    Q_OBJECT
public:
    static inline const QString tokenAccount = QStringLiteral("remoteDesktopRestoreToken");

    enum class State {
        probing,  // the portal has not answered yet
        missing,  // no portal, or one without a keyboard to offer
        idle,     // offered; no session asked for yet
        starting, // the session is being set up; the desktop may be asking
        ready,    // keys can be sent
        refused,  // the user or the desktop said no
        closed,   // the desktop ended the session
    };

    // `bus` should be a connection of its own: the portal names sessions
    // after the caller's connection and the token, and the shortcuts' session
    // has the same token. `tokens` keeps the restore token; none keeps it
    // nowhere. `x` is the X connection whose keymap gives the keycodes (Qt's
    // where none is given).
    PortalKeySender(const QDBusConnection& bus, CredentialStore* tokens,
                    xcb_connection_t* x = nullptr, QObject* parent = nullptr);
    ~PortalKeySender() override;

    State state() const { return current; }
    // The RemoteDesktop version of the portal; 0 until it has answered.
    uint portalVersion() const { return version; }

    // Whether the shortcut that started the run is still held, where it came
    // through the portal's GlobalShortcuts (which tells its release).
    void setShortcutHeld(std::function<bool()> held) { shortcutHeld = std::move(held); }

    QString unavailableReason() const override;
    Window activeWindow() override;
    bool anyKeyDown() override;
    bool sendCombination(QKeyCombination combination) override;
    bool tellsWindowClasses() const override { return false; }
    void prepare() override;
    void setAvailabilityHandler(std::function<void()> handler) override {
        availabilityHandler = std::move(handler);
    }

private Q_SLOTS:
    void sessionClosed(const QDBusMessage& message);
    void portalOwnerChanged(const QString& service, const QString& oldOwner,
                            const QString& newOwner);

private:
    using Answer = PortalRequests::Answer;

    void probe();
    void setState(State state);
    void startSession();
    void createSession(const QString& restoreToken, bool freshName);
    void selectDevices(const QString& restoreToken);
    void start();
    void refuse(const QString& step, uint response);
    void call(const QString& method, QVariantList arguments, QVariantMap options, Answer answer);
    void forgetSession();
    void closeSession();
    void sendNextKey();

    QDBusConnection bus;
    CredentialStore* tokens;
    xcb_connection_t* x;
    XTestKeySender xkeys;
    QDBusServiceWatcher* watcher = nullptr;
    PortalRequests* requests = nullptr;
    std::function<bool()> shortcutHeld;
    std::function<void()> availabilityHandler;
    State current = State::probing;
    bool wanted = false;
    uint version = 0;
    quint64 generation = 0; // a new session or portal makes older answers stale
    quint64 sessionTokens = 0;
    QString sessionPath;
    QString storedToken;
    struct Key {
        int evdevCode = 0;
        bool pressed = false;
    };
    QList<Key> keyQueue; // sent one after the other
    bool keyInFlight = false;
};
