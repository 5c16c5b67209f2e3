#include "platform/linux/portal_key_sender.h"

#include "core/log.h"
#include "platform/linux/xcb_keys.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPointer>
#include <QWindow>

#include <limits>

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString remoteDesktop = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");
const QString sessionToken = QStringLiteral("nuvrel");
const QString refusal =
    QStringLiteral("Your desktop does not let Nuvrel type: the answer stays on the clipboard");

// The portal's device types are bits: 1 the keyboard, 2 the pointer, 4 touch.
constexpr uint keyboardDevice = 1;
// Kept until the user revokes it, not only while the program runs.
constexpr uint persistUntilRevoked = 2;
// evdev numbers keys 8 below X (X keycodes start at 8).
constexpr int xToEvdev = 8;

QString handleText(const QVariant& value) {
    if (value.typeId() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

xcb_connection_t* qtX() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

QString responseReason(uint response) {
    return response == 1 ? QStringLiteral("the user said no")
                         : QStringLiteral("the desktop refused");
}

} // namespace

PortalKeySender::PortalKeySender(const QDBusConnection& b, CredentialStore* t,
                                 xcb_connection_t* connection, QObject* parent)
    : QObject(parent), bus(b), tokens(t), x(connection ? connection : qtX()), xkeys(x) {
    // No time limit: the desktop may be showing the user a dialog.
    requests = new PortalRequests(bus, remoteDesktop, QStringLiteral("nuvrel_keys"),
                                  std::numeric_limits<int>::max(), this);
    watcher =
        new QDBusServiceWatcher(portalService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            &PortalKeySender::portalOwnerChanged);
    probe();
}

PortalKeySender::~PortalKeySender() {
    closeSession();
}

QString PortalKeySender::unavailableReason() const {
    // Without XWayland there is no keymap to find the keys in.
    if (!x)
        return refusal;
    if (current == State::ready)
        return {};
    // Until replacing is wanted, only a portal without a keyboard is worth
    // telling: the others have not been asked anything.
    if (!wanted && (current == State::probing || current == State::idle))
        return {};
    return refusal;
}

// The compositor tells no program which window has the keyboard, and
// XWayland knows only its own windows, so the window the keys reach cannot be
// named. What can be checked is that none of the program's own windows (the
// review window, the settings) has taken the keyboard since the selection
// was copied: those are told apart, every other window is one and the same.
KeySender::Window PortalKeySender::activeWindow() {
    if (const QWindow* own = QGuiApplication::focusWindow())
        return {quint64(own->winId()), QStringLiteral("nuvrel Nuvrel")};
    constexpr quint64 anotherProgramsWindow = 1;
    return {anotherProgramsWindow, QString()};
}

bool PortalKeySender::anyKeyDown() {
    // A shortcut that came through the portal is held until the portal says
    // it was let go; keys typed into XWayland windows show in its keymap.
    return (shortcutHeld && shortcutHeld()) || xkeys.anyKeyDown();
}

bool PortalKeySender::sendCombination(QKeyCombination combination) {
    if (current != State::ready)
        return false;
    const std::optional<nuvrel::x11::KeyStroke> stroke = nuvrel::x11::keyStrokeFor(x, combination);
    if (!stroke)
        return false;
    for (std::uint8_t code : stroke->modifiers)
        keyQueue.append({code - xToEvdev, true});
    keyQueue.append({stroke->keycode - xToEvdev, true});
    keyQueue.append({stroke->keycode - xToEvdev, false});
    for (auto it = stroke->modifiers.rbegin(); it != stroke->modifiers.rend(); ++it)
        keyQueue.append({*it - xToEvdev, false});
    sendNextKey();
    return bus.isConnected();
}

void PortalKeySender::sendNextKey() {
    if (keyInFlight || keyQueue.isEmpty() || sessionPath.isEmpty())
        return;
    const Key key = keyQueue.takeFirst();
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, remoteDesktop,
                                                       QStringLiteral("NotifyKeyboardKeycode"));
    call << QVariant::fromValue(QDBusObjectPath(sessionPath)) << QVariantMap() << key.evdevCode
         << uint(key.pressed ? 1 : 0);
    // One key at a time: the frontend handles each call on a thread of its
    // own, so keys sent together reach the desktop in any order (a release
    // before its press, a modifier let go before the letter), which types
    // the wrong thing and may leave a key down. It passes a key on before it
    // answers, so its answer is the moment for the next one.
    keyInFlight = true;
    const quint64 sent = generation;
    auto* watch = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watch, &QDBusPendingCallWatcher::finished, this,
            [this, sent](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                if (sent != generation)
                    return;
                keyInFlight = false;
                if (w->isError())
                    nuvrel::logLine(QStringLiteral("Typing: the desktop portal did not take a "
                                                   "key (%1)")
                                        .arg(w->error().message()));
                // The releases go on after an error: no key is left down.
                sendNextKey();
            });
}

void PortalKeySender::prepare() {
    wanted = true;
    if (!x)
        return; // nothing could be typed: the desktop is not asked
    switch (current) {
    case State::idle:
    case State::refused:
    case State::closed:
        startSession();
        return;
    case State::probing: // the session follows the portal's answer
    case State::missing:
    case State::starting:
    case State::ready:
        return;
    }
}

void PortalKeySender::setState(State state) {
    if (state == current)
        return;
    current = state;
    if (availabilityHandler)
        availabilityHandler();
}

void PortalKeySender::probe() {
    if (!bus.isConnected()) {
        nuvrel::logLine(QStringLiteral("Typing unavailable: no session bus"));
        setState(State::missing);
        return;
    }
    const quint64 asked = ++generation;
    QDBusMessage call = QDBusMessage::createMethodCall(
        portalService, portalPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("GetAll"));
    call << remoteDesktop;
    // No time limit: a portal may answer late, and a later owner of the name
    // is asked again anyway.
    auto* watch =
        new QDBusPendingCallWatcher(bus.asyncCall(call, std::numeric_limits<int>::max()), this);
    connect(
        watch, &QDBusPendingCallWatcher::finished, this, [this, asked](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            if (asked != generation)
                return;
            const QDBusPendingReply<QVariantMap> reply = *w;
            if (reply.isError()) {
                nuvrel::logLine(QStringLiteral("Typing unavailable: no RemoteDesktop desktop "
                                               "portal (%1)")
                                    .arg(reply.error().message()));
                setState(State::missing);
                return;
            }
            const QVariantMap properties = reply.value();
            version = properties.value(QStringLiteral("version")).toUInt();
            const uint devices = properties.value(QStringLiteral("AvailableDeviceTypes")).toUInt();
            if (!(devices & keyboardDevice)) {
                nuvrel::logLine(QStringLiteral("Typing unavailable: the RemoteDesktop desktop "
                                               "portal offers no keyboard (device types %1)")
                                    .arg(devices));
                setState(State::missing);
                return;
            }
            nuvrel::logLine(QStringLiteral("Typing: the desktop portal offers a keyboard "
                                           "(RemoteDesktop version %1)")
                                .arg(version));
            if (wanted && x)
                startSession();
            else
                setState(State::idle);
        });
}

void PortalKeySender::startSession() {
    forgetSession();
    setState(State::starting);
    if (version < 2 || !tokens) {
        createSession(QString(), false);
        return;
    }
    // Never a prompt for it: a locked keyring only means that the desktop
    // asks once more.
    const quint64 asked = generation;
    tokens->readAsyncWithoutPrompt(
        tokenAccount, [self = QPointer<PortalKeySender>(this),
                       asked](const std::optional<CredentialStore::ReadResult>& result) {
            if (!self || asked != self->generation)
                return;
            self->storedToken = result && result->status == CredentialStore::Status::ok
                                    ? result->secret
                                    : QString();
            self->createSession(self->storedToken, false);
        });
}

void PortalKeySender::createSession(const QString& restoreToken, bool freshName) {
    QVariantMap options;
    // A portal that restarted may still hold the session of the fixed name
    // and refuse it: the second try takes a name of its own.
    options.insert(QStringLiteral("session_handle_token"),
                   freshName ? QStringLiteral("%1_%2").arg(sessionToken).arg(++sessionTokens)
                             : sessionToken);
    const quint64 asked = generation;
    call(QStringLiteral("CreateSession"), {}, options,
         [this, asked, restoreToken, freshName](uint response, const QVariantMap& results) {
             if (asked != generation)
                 return;
             if (response == 2 && !freshName) {
                 nuvrel::logLine(QStringLiteral("Typing: the desktop portal did not create the "
                                                "session; trying again with a new one"));
                 createSession(restoreToken, true);
                 return;
             }
             if (response != 0) {
                 refuse(QStringLiteral("create a session"), response);
                 return;
             }
             sessionPath = handleText(results.value(QStringLiteral("session_handle")));
             bus.connect(portalService, sessionPath, sessionInterface, QStringLiteral("Closed"),
                         this, SLOT(sessionClosed(QDBusMessage)));
             selectDevices(restoreToken);
         });
}

void PortalKeySender::selectDevices(const QString& restoreToken) {
    QVariantMap options;
    options.insert(QStringLiteral("types"), keyboardDevice);
    if (version >= 2) {
        options.insert(QStringLiteral("persist_mode"), persistUntilRevoked);
        if (!restoreToken.isEmpty())
            options.insert(QStringLiteral("restore_token"), restoreToken);
    }
    const quint64 asked = generation;
    call(QStringLiteral("SelectDevices"), {QVariant::fromValue(QDBusObjectPath(sessionPath))},
         options, [this, asked](uint response, const QVariantMap&) {
             if (asked != generation)
                 return;
             if (response != 0) {
                 refuse(QStringLiteral("select the keyboard"), response);
                 return;
             }
             start();
         });
}

void PortalKeySender::start() {
    const quint64 asked = generation;
    // No parent window: the dialog, where the desktop shows one, belongs to
    // no window of the program.
    call(QStringLiteral("Start"), {QVariant::fromValue(QDBusObjectPath(sessionPath)), QString()},
         {}, [this, asked](uint response, const QVariantMap& results) {
             if (asked != generation)
                 return;
             if (response != 0) {
                 refuse(QStringLiteral("start the session"), response);
                 return;
             }
             const uint devices = results.value(QStringLiteral("devices")).toUInt();
             if (!(devices & keyboardDevice)) {
                 nuvrel::logLine(QStringLiteral("Typing unavailable: the desktop started the "
                                                "session without the keyboard"));
                 closeSession();
                 forgetSession();
                 setState(State::refused);
                 return;
             }
             const QString token = results.value(QStringLiteral("restore_token")).toString();
             if (tokens && !token.isEmpty() && token != storedToken) {
                 // The token stands for the user's permission: the keyring
                 // only, never the settings file or the log.
                 storedToken = token;
                 tokens->writeAsync(
                     tokenAccount, token, [](const CredentialStore::WriteResult& written) {
                         if (!written.ok)
                             nuvrel::logLine(QStringLiteral("Typing: the desktop's permission "
                                                            "could not be kept (%1)")
                                                 .arg(written.error));
                     });
             }
             nuvrel::logLine(
                 QStringLiteral("Typing: the desktop portal session started%1")
                     .arg(token.isEmpty() ? QString() : QStringLiteral(", permission kept")));
             setState(State::ready);
         });
}

void PortalKeySender::refuse(const QString& step, uint response) {
    nuvrel::logLine(QStringLiteral("Typing unavailable: the desktop portal did not %1 "
                                   "(response %2: %3)")
                        .arg(step)
                        .arg(response)
                        .arg(responseReason(response)));
    closeSession();
    forgetSession();
    setState(State::refused);
}

void PortalKeySender::sessionClosed(const QDBusMessage& message) {
    if (message.path() != sessionPath || sessionPath.isEmpty())
        return;
    nuvrel::logLine(QStringLiteral("Typing unavailable: the desktop closed the session"));
    forgetSession();
    setState(State::closed);
}

void PortalKeySender::portalOwnerChanged(const QString&, const QString&, const QString& newOwner) {
    // The sessions of the old portal are gone with it.
    const bool hadSession = current == State::ready || current == State::starting;
    forgetSession();
    if (newOwner.isEmpty()) {
        if (hadSession)
            nuvrel::logLine(QStringLiteral("Typing: the desktop portal stopped"));
        ++generation;
        setState(State::missing);
        return;
    }
    if (hadSession)
        nuvrel::logLine(QStringLiteral("Typing: the desktop portal restarted; starting the "
                                       "session again"));
    // A refusal or a closed session stays as it was: asking again is the
    // user's choice (the switch), and prepare() asks the new portal.
    if (current == State::refused || current == State::closed)
        return;
    current = State::probing;
    probe();
}

void PortalKeySender::call(const QString& method, QVariantList arguments, QVariantMap options,
                           Answer answer) {
    requests->call(method, std::move(arguments), std::move(options), std::move(answer),
                   [this](const QString& failed, const QDBusError& error, const Answer&) {
                       nuvrel::logLine(
                           QStringLiteral("Typing: %1 failed: %2").arg(failed, error.message()));
                       refuse(failed, 2);
                   });
}

void PortalKeySender::forgetSession() {
    ++generation;
    if (!sessionPath.isEmpty())
        bus.disconnect(portalService, sessionPath, sessionInterface, QStringLiteral("Closed"), this,
                       SLOT(sessionClosed(QDBusMessage)));
    sessionPath.clear();
    keyQueue.clear();
    keyInFlight = false;
    requests->dropAll();
}

void PortalKeySender::closeSession() {
    if (sessionPath.isEmpty() || !bus.isConnected())
        return;
    // Nothing waits for the answer: the session ends either way.
    bus.asyncCall(QDBusMessage::createMethodCall(portalService, sessionPath, sessionInterface,
                                                 QStringLiteral("Close")));
}
