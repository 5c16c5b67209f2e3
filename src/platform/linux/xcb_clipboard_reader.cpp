/*
 * Fetches the contents of the X clipboard by asking its owner for one format after another on a
 * private connection. An unmapped window receives the answers, all through the same property, so
 * conversions must run strictly in turn: convert() requests a target and waits for the notice,
 * then take() reads and deletes the bytes. A single deadline, fixed before connecting, covers the
 * waits for events, and the byte budget shrinks with each stored format. readClipboardSnapshot()
 * lists the targets first, then collects the ones worth keeping, and marks the snapshot incomplete
 * when something could not be fetched.
 */
#include "platform/linux/xcb_clipboard_reader.h"

#include <QStringList>

#include <xcb/xcb.h>

#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace nuvrel::x11 {

namespace {

using Clock = std::chrono::steady_clock;

struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, Free>;

class SelectionReader {
public:
    // Any early return leaves `ready` false, and the destructor still closes the connection, since
    // xcb_connect() gives back an object to release even when it fails.
    SelectionReader(Clock::time_point deadline) : deadline(deadline) {
        int screenNumber = 0;
        connection = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(connection))
            return;
        const xcb_setup_t* setup = xcb_get_setup(connection);
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
        for (int i = 0; i < screenNumber && it.rem; ++i)
            xcb_screen_next(&it);
        if (!it.rem)
            return;
        window = xcb_generate_id(connection);
        // The later pieces of a large value are announced by property events alone; without this
        // mask convert() would wait for them until the deadline.
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, it.data->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                          &events);
        clipboard = atom("CLIPBOARD");
        incr = atom("INCR");
        property = atom("NUVREL_SNAPSHOT");
        ready = clipboard && incr && property;
    }
    ~SelectionReader() {
        if (connection)
            xcb_disconnect(connection);
    }
    SelectionReader(const SelectionReader&) = delete;
    SelectionReader& operator=(const SelectionReader&) = delete;

    bool isReady() const { return ready; }

    bool hasOwner() {
        Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
            connection, xcb_get_selection_owner(connection, clipboard), nullptr));
        return owner && owner->owner != XCB_NONE;
    }

    // The formats on offer, by name, in the owner's order.
    std::optional<QList<std::pair<xcb_atom_t, QString>>> targets() {
        // At four bytes per atom the cap of 64 * 1024 bytes allows 16384 targets; a longer list
        // counts as no answer.
        std::optional<QByteArray> list = convert(atom("TARGETS"), 64 * 1024);
        if (!list)
            return std::nullopt;
        QList<std::pair<xcb_atom_t, QString>> named;
        const auto count = list->size() / qsizetype(sizeof(xcb_atom_t));
        QList<xcb_get_atom_name_cookie_t> cookies;
        for (qsizetype i = 0; i < count; ++i) {
            xcb_atom_t a;
            std::memcpy(&a, list->constData() + i * sizeof(xcb_atom_t), sizeof a);
            // All names are requested before the first reply is read, which costs about one round
            // trip instead of one per target.
            cookies.append(xcb_get_atom_name(connection, a));
            named.append({a, QString()});
        }
        for (qsizetype i = 0; i < count; ++i) {
            Reply<xcb_get_atom_name_reply_t> name(
                xcb_get_atom_name_reply(connection, cookies[i], nullptr));
            // A name that cannot be had stays empty, and isProtocolTarget() then keeps the target
            // from being read.
            if (name) {
                named[i].second = QString::fromLatin1(xcb_get_atom_name_name(name.get()),
                                                      xcb_get_atom_name_name_length(name.get()));
            }
        }
        return named;
    }

    // The bytes the owner gives for `target`: none when it refuses, does
    // not answer in time, or gives more than `limit`.
    std::optional<QByteArray> convert(xcb_atom_t target, qsizetype limit) {
        // Removes what an earlier conversion may have left, so that it cannot be taken for this
        // answer.
        xcb_delete_property(connection, window, property);
        xcb_convert_selection(connection, window, clipboard, target, property, XCB_CURRENT_TIME);
        xcb_flush(connection);
        Reply<xcb_generic_event_t> notify = waitFor([&](xcb_generic_event_t* e) {
            if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY)
                return false;
            auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
            return n->requestor == window && n->target == target;
        });
        if (!notify)
            return std::nullopt;
        if (reinterpret_cast<xcb_selection_notify_event_t*>(notify.get())->property == XCB_NONE)
            return std::nullopt;
        xcb_atom_t type = XCB_NONE;
        // An owner writes the property before sending its notice, so the event for that first
        // value has already been dropped by waitFor() and the loop below sees the pieces that
        // follow.
        std::optional<QByteArray> value = take(limit, &type);
        if (!value || type != incr)
            return value;
        // A large value comes in pieces, each announced by a new value of
        // the property (deleting it, done by take(), asks for the next);
        // an empty piece ends it.
        QByteArray whole;
        for (;;) {
            Reply<xcb_generic_event_t> piece = waitFor([&](xcb_generic_event_t* e) {
                if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
                    return false;
                auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
                return p->window == window && p->atom == property &&
                       p->state == XCB_PROPERTY_NEW_VALUE;
            });
            if (!piece)
                return std::nullopt;
            // The limit covers the sum of the pieces: with a limit of 100 and 60 bytes gathered,
            // the next may bring 40 at most.
            std::optional<QByteArray> part = take(limit - whole.size(), &type);
            if (!part)
                return std::nullopt;
            if (part->isEmpty())
                return whole;
            whole += *part;
        }
    }

    xcb_atom_t atom(const char* name) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name),
            nullptr));
        return reply ? reply->atom : XCB_NONE;
    }

private:
    // Reads and deletes the property; none when it holds more than `limit`.
    std::optional<QByteArray> take(qsizetype limit, xcb_atom_t* type) {
        if (limit < 0)
            return std::nullopt;
        // The length is counted in units of four bytes, and the one extra unit reveals an excess:
        // a limit of 10 asks for 3 units, so 11 or 12 bytes arrive and fail the length check,
        // while more leave `bytes_after` above zero.
        const auto words = std::uint32_t(limit / 4 + 1);
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            connection,
            xcb_get_property(connection, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, words),
            nullptr));
        // The server deletes the property only when it was read to its end; an oversized value
        // therefore stays until the next convert() removes it.
        if (!reply || reply->bytes_after > 0)
            return std::nullopt;
        const int length = xcb_get_property_value_length(reply.get());
        if (length > limit)
            return std::nullopt;
        *type = reply->type;
        return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
    }

    template <typename Match> Reply<xcb_generic_event_t> waitFor(Match match) {
        const int fd = xcb_get_file_descriptor(connection);
        for (;;) {
            // Events that do not match are discarded, so just one transfer can be waited for at a
            // time.
            while (xcb_generic_event_t* e = xcb_poll_for_event(connection)) {
                Reply<xcb_generic_event_t> event(e);
                if (match(e))
                    return event;
            }
            // Checked before sleeping, because a broken connection sends no more events and could
            // keep poll() returning at once.
            if (xcb_connection_has_error(connection))
                return nullptr;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return nullptr;
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, int(left.count()));
        }
    }

    Clock::time_point deadline;
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = XCB_NONE;
    xcb_atom_t clipboard = XCB_NONE;
    xcb_atom_t incr = XCB_NONE;
    xcb_atom_t property = XCB_NONE;
    bool ready = false;
};

// The targets that describe the transfer rather than the content.
bool isProtocolTarget(const QString& name) {
    static const QStringList protocol = {
        QStringLiteral("TARGETS"),         QStringLiteral("MULTIPLE"),
        QStringLiteral("TIMESTAMP"),       QStringLiteral("SAVE_TARGETS"),
        QStringLiteral("DELETE"),          QStringLiteral("INSERT_SELECTION"),
        QStringLiteral("INSERT_PROPERTY"),
    };
    return name.isEmpty() || protocol.contains(name);
}

} // namespace

ClipboardSnapshot readClipboardSnapshot(std::chrono::milliseconds time, qsizetype size) {
    ClipboardSnapshot snapshot;
    SelectionReader reader(Clock::now() + time);
    if (!reader.isReady()) {
        snapshot.complete = false;
        return snapshot;
    }
    // An empty clipboard is no failure, so `complete` is left as it was.
    if (!reader.hasOwner())
        return snapshot;
    const auto targets = reader.targets();
    if (!targets) {
        snapshot.complete = false;
        return snapshot;
    }
    // A Qt program holding an image offers it in every format Qt can write;
    // the PNG is the one kept, the others it makes again from it.
    bool qtImage = false;
    // Needs a pass of its own, as the owner may list the mark after the formats it affects.
    for (const auto& t : *targets)
        qtImage = qtImage || t.second == QStringLiteral("application/x-qt-image");
    for (const auto& [atom, name] : *targets) {
        if (isProtocolTarget(name) || snapshot.find(name))
            continue;
        if (qtImage && name.startsWith(QStringLiteral("image/")) &&
            name != QStringLiteral("image/png"))
            continue;
        if (qtImage && name == QStringLiteral("application/x-qt-image"))
            continue;
        // Each format may use what the earlier ones left: of 100 bytes with 70 stored, 30 remain.
        // One that is too large is skipped, and a smaller one later in the list can still fit.
        std::optional<QByteArray> bytes = reader.convert(atom, size - snapshot.size());
        if (!bytes) {
            snapshot.complete = false;
            continue;
        }
        snapshot.formats.append({name, *bytes});
    }
    return snapshot;
}

} // namespace nuvrel::x11
