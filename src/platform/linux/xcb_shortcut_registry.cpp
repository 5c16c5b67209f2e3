#include "platform/linux/xcb_shortcut_registry.h"

#include "core/log.h"
#include "platform/linux/stored_shortcuts.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>

#include <xcb/xcb.h>
// xkb.h names a struct member `explicit`, a keyword in C++.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cstdlib>

using nuvrel::x11::KeyGrab;

namespace {

constexpr std::uint8_t badAccess = 10;

bool isWaylandSession() {
    return qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

QString portable(const QKeySequence& sequence) {
    return sequence.toString(QKeySequence::PortableText);
}

} // namespace

XcbShortcutRegistry::XcbShortcutRegistry(PreferencesStore& p, QObject* parent)
    : QObject(parent), preferences(p) {
    if (isWaylandSession()) {
        static bool noted = false;
        if (!noted) {
            noted = true;
            nuvrel::logLine(QStringLiteral(
                "Wayland session: global shortcuts only reach X11 windows here. Bind them in "
                "your desktop's keyboard settings to \"nuvrel --process\", \"nuvrel "
                "--toggle-auto-mode\" and \"nuvrel --switch-language\"."));
        }
    }

    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return;
    connection = x11->connection();
    root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    layout.load(connection);
    currentLayout = layout.activeLayout();
    setKeyboardFlags();
    selectKeyboardEvents();
    QCoreApplication::instance()->installNativeEventFilter(this);
}

XcbShortcutRegistry::~XcbShortcutRegistry() {
    if (!connection || !QCoreApplication::instance())
        return;
    QCoreApplication::instance()->removeNativeEventFilter(this);
    releaseAll();
    xcb_flush(connection);
}

void XcbShortcutRegistry::setKeyboardFlags() {
    // Without detectable auto-repeat the server reports a held key as
    // release+press pairs, and a held shortcut would fire on every repeat.
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_xkb_id);
    bool enabled = false;
    if (extension && extension->present) {
        xkbEventBase = extension->first_event;
        std::free(xcb_xkb_use_extension_reply(
            connection,
            xcb_xkb_use_extension(connection, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION),
            nullptr));
        // Events of a grab otherwise carry the core "compatibility" state,
        // which leaves out the layout a key was typed in; the XKB grab state
        // alone leaves out a locked layout, the lookup state has it.
        const uint32_t repeat = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
        const uint32_t layoutInState = XCB_XKB_PER_CLIENT_FLAG_GRABS_USE_XKB_STATE |
                                       XCB_XKB_PER_CLIENT_FLAG_LOOKUP_STATE_WHEN_GRABBED;
        const uint32_t flags = repeat | layoutInState;
        auto* reply = xcb_xkb_per_client_flags_reply(
            connection,
            xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD, flags, flags, 0, 0, 0),
            nullptr);
        enabled = reply && (reply->value & repeat);
        layoutInEvents = reply && (reply->value & layoutInState) == layoutInState;
        std::free(reply);
    }
    if (!enabled)
        nuvrel::logLine(QStringLiteral(
            "The X server cannot report key auto-repeat: a held shortcut may act more than once"));
}

void XcbShortcutRegistry::selectKeyboardEvents() {
    if (xkbEventBase == 0)
        return;
    // Qt's own keyboard code selects these on the same connection too; the
    // selection only adds bits, so it neither depends on nor disturbs Qt's.
    const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY |
                                 XCB_XKB_EVENT_TYPE_MAP_NOTIFY | XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
    const std::uint16_t mapParts =
        XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP;
    xcb_xkb_select_events_details_t details{};
    details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
    // Only a change of layout matters: modifier presses are left out.
    details.affectState = XCB_XKB_STATE_PART_GROUP_STATE;
    details.stateDetails = XCB_XKB_STATE_PART_GROUP_STATE;
    xcb_xkb_select_events_aux(connection, XCB_XKB_ID_USE_CORE_KBD, events, 0, 0, mapParts, mapParts,
                              &details);
}

void XcbShortcutRegistry::addKeyUpHandler(const QString& name, std::function<void()> handler) {
    handlers[name].append(std::move(handler));
    sync();
}

std::optional<QKeySequence> XcbShortcutRegistry::shortcut(const QString& name) const {
    return nuvrel::storedShortcuts::read(preferences, name);
}

QString XcbShortcutRegistry::displayText(const QString& name) const {
    const auto sequence = shortcut(name);
    return sequence ? ShortcutRegistry::displayText(*sequence) : QString();
}

ShortcutRegistry::ChangeHandlerId
XcbShortcutRegistry::addChangeHandler(std::function<void()> handler) {
    return changeHandlers.add(std::move(handler));
}

void XcbShortcutRegistry::removeChangeHandler(ChangeHandlerId id) {
    changeHandlers.remove(id);
}

void XcbShortcutRegistry::setShortcut(const QString& name, std::optional<QKeySequence> sequence) {
    nuvrel::storedShortcuts::write(preferences, name, sequence);
    reportedUnmappable.remove(name);
    // A combination refused before is tried (and reported) again.
    for (auto it = held.begin(); it != held.end();) {
        if (!it->grabbed)
            it = held.erase(it);
        else
            ++it;
    }
    sync();
    const auto listeners = changeHandlers;
    for (const auto& listener : listeners)
        listener();
}

QStringList XcbShortcutRegistry::namesWithShortcuts() const {
    return nuvrel::storedShortcuts::names(preferences);
}

void XcbShortcutRegistry::removeShortcut(const QString& name) {
    handlers.remove(name);
    nuvrel::storedShortcuts::write(preferences, name, std::nullopt);
    reportedUnmappable.remove(name);
    // The grab goes with the last name that wanted it.
    sync();
    const auto listeners = changeHandlers;
    for (const auto& listener : listeners)
        listener();
}

void XcbShortcutRegistry::setSuspended(bool s) {
    if (suspended == s)
        return;
    suspended = s;
    if (suspended) {
        releaseAll();
        if (connection)
            xcb_flush(connection);
    } else {
        sync();
    }
}

QStringList XcbShortcutRegistry::grabbedNames() const {
    QStringList names;
    for (const Held& h : held) {
        if (!h.grabbed)
            continue;
        for (const QString& n : h.names) {
            if (!names.contains(n))
                names.append(n);
        }
    }
    names.sort();
    return names;
}

void XcbShortcutRegistry::sync() {
    if (!connection)
        return;

    QMap<KeyGrab, QStringList> wanted;
    combinations.clear();
    if (!suspended) {
        for (auto it = handlers.cbegin(); it != handlers.cend(); ++it) {
            if (it->isEmpty())
                continue;
            const std::optional<QKeySequence> sequence = shortcut(it.key());
            if (!sequence)
                continue;
            const QList<KeyGrab> grabs = layout.grabsFor((*sequence)[0]);
            if (grabs.isEmpty()) {
                if (!reportedUnmappable.contains(it.key())) {
                    reportedUnmappable.insert(it.key());
                    nuvrel::logLine(
                        QStringLiteral("Shortcut \"%1\" (%2) could not be registered: no key on "
                                       "this keyboard makes that combination")
                            .arg(it.key(), portable(*sequence)));
                }
                continue;
            }
            combinations.insert(it.key(), (*sequence)[0]);
            for (const KeyGrab& g : grabs)
                wanted[g].append(it.key());
        }
    }

    for (auto it = held.begin(); it != held.end();) {
        if (!wanted.contains(it.key())) {
            if (it->grabbed)
                ungrab(it.key());
            it = held.erase(it);
        } else {
            ++it;
        }
    }

    QStringList refused;
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
        auto existing = held.find(it.key());
        if (existing != held.end()) {
            existing->names = it.value();
            continue;
        }
        const bool ok = grab(it.key());
        held.insert(it.key(), Held{it.value(), ok});
        if (!ok) {
            for (const QString& n : it.value()) {
                if (!refused.contains(n))
                    refused.append(n);
            }
        }
    }
    for (const QString& n : refused) {
        nuvrel::logLine(QStringLiteral("Shortcut \"%1\" (%2) could not be registered: another "
                                       "program already uses that combination")
                            .arg(n, portable(shortcut(n).value_or(QKeySequence()))));
    }
    xcb_flush(connection);
}

bool XcbShortcutRegistry::grab(const KeyGrab& g) {
    QList<xcb_void_cookie_t> cookies;
    for (std::uint16_t variant : layout.lockVariants()) {
        cookies.append(xcb_grab_key_checked(connection, 0, root,
                                            static_cast<std::uint16_t>(g.modifiers | variant),
                                            g.keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    bool ok = true;
    for (const xcb_void_cookie_t& cookie : cookies) {
        if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
            // BadAccess: another client holds it. Anything else is as fatal
            // to this one grab, and to nothing more.
            if (error->error_code != badAccess)
                nuvrel::logLine(
                    QStringLiteral("X error %1 while grabbing a key").arg(error->error_code));
            std::free(error);
            ok = false;
        }
    }
    if (!ok)
        ungrab(g); // the variants that did succeed would fire only half the time
    return ok;
}

void XcbShortcutRegistry::ungrab(const KeyGrab& g) {
    for (std::uint16_t variant : layout.lockVariants())
        xcb_ungrab_key(connection, g.keycode, root,
                       static_cast<std::uint16_t>(g.modifiers | variant));
}

void XcbShortcutRegistry::releaseAll() {
    if (connection) {
        for (auto it = held.cbegin(); it != held.cend(); ++it) {
            if (it->grabbed)
                ungrab(it.key());
        }
    }
    held.clear();
    pressed.clear();
}

void XcbShortcutRegistry::keyboardChanged() {
    if (remapQueued)
        return;
    remapQueued = true;
    // Out of the event filter: regrabbing makes round trips to the server.
    QTimer::singleShot(0, this, [this] {
        remapQueued = false;
        // A key held across the change (the first press on a newly plugged or
        // switched keyboard sends the notice between press and release) must
        // still act on its release.
        const auto stillPressed = pressed;
        releaseAll();
        layout.load(connection);
        currentLayout = layout.activeLayout();
        sync();
        pressed = stillPressed;
    });
}

void XcbShortcutRegistry::layoutSwitched(int to) {
    switchedTo = to;
    if (switchQueued)
        return;
    switchQueued = true;
    QTimer::singleShot(0, this, [this] {
        switchQueued = false;
        if (layout.activeLayout() == switchedTo)
            return;
        layout.setActiveLayout(switchedTo);
        // Only the keys that differ between the layouts are regrabbed.
        sync();
    });
}

QStringList XcbShortcutRegistry::matching(const QStringList& names, const KeyGrab& probe,
                                          int typedIn) const {
    QStringList result;
    for (const QString& name : names) {
        const auto combination = combinations.constFind(name);
        if (combination != combinations.cend() &&
            layout.grabsFor(*combination, typedIn).contains(probe))
            result.append(name);
    }
    return result;
}

void XcbShortcutRegistry::fire(const QStringList& names) {
    for (const QString& name : names) {
        const QList<std::function<void()>> list = handlers.value(name);
        for (const auto& handler : list)
            handler();
    }
}

bool XcbShortcutRegistry::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (!connection || eventType != "xcb_generic_event_t")
        return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    const std::uint8_t type = event->response_type & 0x7f;

    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        auto* keyEvent = reinterpret_cast<xcb_key_press_event_t*>(event);
        if (keyEvent->event != root)
            return false;
        if (type == XCB_KEY_PRESS) {
            // A held key repeats as further presses; the shortcut already
            // waits for its release.
            if (pressed.contains(keyEvent->detail))
                return true;
            const KeyGrab probe{keyEvent->detail, layout.significant(keyEvent->state)};
            const auto it = held.constFind(probe);
            if (it == held.cend() || !it->grabbed)
                return false;
            // A key typed in another layout than the grab was made for (the
            // user switched layouts a moment ago) may make another symbol:
            // on us,de the key that types Z on us types Y on de.
            const int typedIn = layoutInEvents
                                    ? nuvrel::x11::KeyboardLayout::layoutOf(keyEvent->state)
                                    : currentLayout;
            const QStringList names = matching(it->names, probe, typedIn);
            if (names.isEmpty())
                return false;
            pressed.insert(keyEvent->detail, names);
            return true;
        }
        // The release counts whatever modifiers are still down: users let go
        // of them in any order.
        const auto it = pressed.find(keyEvent->detail);
        if (it == pressed.end())
            return false;
        const QStringList names = it.value();
        pressed.erase(it);
        fire(names);
        return true;
    }

    if (type == XCB_MAPPING_NOTIFY) {
        keyboardChanged();
    } else if (xkbEventBase != 0 && type == xkbEventBase) {
        const std::uint8_t xkbType = reinterpret_cast<const std::uint8_t*>(event)[1];
        if (xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkbType == XCB_XKB_MAP_NOTIFY) {
            keyboardChanged();
        } else if (xkbType == XCB_XKB_STATE_NOTIFY) {
            auto* state = reinterpret_cast<const xcb_xkb_state_notify_event_t*>(event);
            if (state->changed & XCB_XKB_STATE_PART_GROUP_STATE) {
                currentLayout = state->group;
                layoutSwitched(state->group);
            }
        }
    }
    return false;
}

void XcbShortcutRegistry::storedShortcutsChanged() {
    // A combination that failed before is not tried again here: the edit may
    // have been to any other key of the file.
    sync();
    const auto listeners = changeHandlers;
    for (const auto& listener : listeners)
        listener();
}
