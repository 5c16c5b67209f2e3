/*
 * Talks to an X server over an XCB connection to find the window with the keyboard, see whether
 * keys are held, type a key combination and give a window the focus. Nothing is cached but the
 * connection, which is borrowed and not closed here, and the extension check made in the
 * constructor. Each query waits for the server's reply, and a null reply becomes an empty or false
 * result. A caller can keep what activeWindow returns and hand it to activate later, before
 * sendCombination, whose keys carry no target and go wherever the focus then is.
 */
#include "platform/linux/xtest_key_sender.h"

#include "platform/linux/xcb_keys.h"

#include <QGuiApplication>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// XCB hands out replies and errors as malloc'ed blocks the caller must release with free; delete
// would be wrong for them.
struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, Free>;

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    // The 1 asks for existing atoms only: a name no client has interned gives XCB_NONE, so callers
    // can test the result as a condition.
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 1, std::uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : XCB_NONE;
}

xcb_window_t rootOf(xcb_connection_t* c) {
    // Takes the first screen's root; windows on a further X screen have another root.
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

// WM_CLASS holds two texts, each ended by a NUL.
QString windowClassOf(xcb_connection_t* c, xcb_window_t window) {
    // The length counts 4-byte units, so 256 reads at most 1024 bytes.
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
    if (!reply || reply->type == XCB_NONE)
        return {};
    // The value carries no terminator of its own, so its length is passed along; this also keeps
    // the NUL between the two texts.
    QByteArray bytes(static_cast<const char*>(xcb_get_property_value(reply.get())),
                     xcb_get_property_value_length(reply.get()));
    QStringList parts;
    // "xterm\0XTerm\0" splits into "xterm", "XTerm" and an empty tail; the tail is dropped and the
    // result is "xterm XTerm".
    for (const QByteArray& part : bytes.split('\0')) {
        if (!part.isEmpty())
            parts << QString::fromLocal8Bit(part);
    }
    return parts.join(QLatin1Char(' '));
}

xcb_connection_t* qtConnection() {
    // Qt gives null here when it runs on another platform plugin, such as Wayland's.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

} // namespace

XTestKeySender::XTestKeySender() : XTestKeySender(qtConnection()) {}

XTestKeySender::XTestKeySender(xcb_connection_t* c) : connection(c) {
    if (!connection)
        return;
    // This reply belongs to the connection's own cache and must not be freed, hence the plain
    // pointer.
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_test_id);
    hasXTest = extension && extension->present;
}

QString XTestKeySender::unavailableReason() const {
    if (!connection)
        return QStringLiteral("Nuvrel is not running on X11");
    if (!hasXTest)
        return QStringLiteral("The X server does not offer XTest");
    return {};
}

// Asks the window manager's property first, then the server's input focus, then climbs to the
// window that carries a class. An empty result means no window could be named.
KeySender::Window XTestKeySender::activeWindow() {
    if (!connection)
        return {};
    const xcb_window_t root = rootOf(connection);
    xcb_window_t window = XCB_NONE;
    // The window manager's choice, where it publishes one.
    if (const xcb_atom_t active = internAtom(connection, "_NET_ACTIVE_WINDOW")) {
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, root, active, XCB_ATOM_WINDOW, 0, 1),
            nullptr));
        // The length is in bytes, and one window id takes 4; a shorter value leaves the window at
        // None and leads to the fallback below.
        if (reply && xcb_get_property_value_length(reply.get()) >= 4)
            std::memcpy(&window, xcb_get_property_value(reply.get()), 4);
    }
    if (window == XCB_NONE) {
        Reply<xcb_get_input_focus_reply_t> focus(
            xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        if (focus)
            window = focus->focus;
    }
    // PointerRoot (1) and None name no window.
    if (window == XCB_NONE || window == 1 || window == root)
        return {};
    // The focus may rest on a window inside the top-level one: the class is
    // the top-level window's.
    for (xcb_window_t w = window; w != XCB_NONE && w != root;) {
        // The id returned goes with the class: if the focus is on a classless child whose parent
        // has one, the parent's id is returned, not the child's.
        const QString windowClass = windowClassOf(connection, w);
        if (!windowClass.isEmpty())
            return {w, windowClass};
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection, xcb_query_tree(connection, w), nullptr));
        // A window destroyed during the climb gives no reply; the loop ends and the starting
        // window is returned without a class.
        if (!tree)
            break;
        w = tree->parent;
    }
    return {window, QString()};
}

// Without a connection or a reply the answer is false, the same as for no key held.
bool XTestKeySender::anyKeyDown() {
    if (!connection)
        return false;
    Reply<xcb_query_keymap_reply_t> keymap(
        xcb_query_keymap_reply(connection, xcb_query_keymap(connection), nullptr));
    if (!keymap)
        return false;
    // The keymap is 32 bytes with one bit for each of 256 keycodes, so any nonzero byte means a
    // key is down, modifiers included.
    for (std::uint8_t byte : keymap->keys) {
        if (byte)
            return true;
    }
    return false;
}

bool XTestKeySender::sendCombination(QKeyCombination combination) {
    if (!canSendKeys())
        return false;
    const std::optional<nuvrel::x11::KeyStroke> stroke =
        nuvrel::x11::keyStrokeFor(connection, combination);
    if (!stroke)
        return false;
    const std::vector<std::uint8_t>& modifiers = stroke->modifiers;
    const xcb_window_t root = rootOf(connection);
    // For key events the time is a delay, and XCB_CURRENT_TIME (0) means none; the position is not
    // used.
    const auto send = [&](std::uint8_t type, xcb_keycode_t code) {
        xcb_test_fake_input(connection, type, code, XCB_CURRENT_TIME, root, 0, 0, 0);
    };
    for (std::uint8_t code : modifiers)
        send(XCB_KEY_PRESS, code);
    send(XCB_KEY_PRESS, stroke->keycode);
    send(XCB_KEY_RELEASE, stroke->keycode);
    // Released in reverse, so the keys nest: modifiers 37 and 50 with key 38 give press 37, 50,
    // 38, then release 38, 50, 37.
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
        send(XCB_KEY_RELEASE, *it);
    // A round trip: the server has taken every event before this returns.
    Reply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    // True says the server answered after the events, not that a window acted on them; null means
    // the connection failed.
    return sync != nullptr;
}

// With a window manager, true means only that it was asked; without one, that the server accepted
// the focus change.
bool XTestKeySender::activate(const Window& target) {
    if (!connection || !target.isKnown())
        return false;
    const xcb_window_t root = rootOf(connection);
    const auto window = xcb_window_t(target.id);
    // A window manager keeps its own idea of the active window and would
    // undo a focus set behind its back: it is asked instead.
    bool managed = false;
    if (const xcb_atom_t check = internAtom(connection, "_NET_SUPPORTING_WM_CHECK")) {
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, root, check, XCB_ATOM_WINDOW, 0, 1),
            nullptr));
        managed = reply && xcb_get_property_value_length(reply.get()) >= 4;
    }
    const xcb_atom_t active = internAtom(connection, "_NET_ACTIVE_WINDOW");
    if (managed && active) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = active;
        // As a taskbar asks: the user's own choice of window, which focus
        // stealing prevention lets through. No time stamp is at hand.
        message.data.data32[0] = 2;
        message.data.data32[1] = XCB_CURRENT_TIME;
        // Sent to the root with these masks, the message reaches the client that manages its
        // children, which is the window manager.
        xcb_send_event(connection, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
        // No reply is awaited on this path, so without the flush the message could stay in the
        // output buffer.
        xcb_flush(connection);
        return true;
    }
    // No window manager: the focus is set directly. A window gone meanwhile
    // is an error kept here rather than one Qt reports.
    std::unique_ptr<xcb_generic_error_t, Free> error(xcb_request_check(
        connection,
        xcb_set_input_focus_checked(connection, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME)));
    return !error;
}
