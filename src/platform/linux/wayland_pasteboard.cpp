/*
 * Reads and writes the Wayland clipboard and primary selection through a data-control protocol, on
 * a display connection of its own that Qt's event loop drives. libwayland's callbacks record each
 * offer with its types, and a selection event makes one of the recorded offers current. Queries
 * first make a round trip, then look at the current offer; foreign data comes through a pipe,
 * while this program's own content is answered from memory. A write keeps its content here and
 * serves it later, whenever a reader asks the source for a type. The change count rises at once on
 * a write, so the compositor's echo of that write must not be counted again.
 */
#include "platform/linux/wayland_pasteboard.h"

#include "core/log.h"
#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <QEventLoop>
#include <QPointer>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// The two protocols have the same requests and events in the same order;
// one code path drives both, and only the interface tables differ.
static_assert(EXT_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE ==
              ZWLR_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE);
static_assert(EXT_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE ==
              ZWLR_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE);
static_assert(EXT_DATA_CONTROL_MANAGER_V1_DESTROY == ZWLR_DATA_CONTROL_MANAGER_V1_DESTROY);
static_assert(EXT_DATA_CONTROL_DEVICE_V1_SET_SELECTION ==
              ZWLR_DATA_CONTROL_DEVICE_V1_SET_SELECTION);
static_assert(EXT_DATA_CONTROL_DEVICE_V1_SET_PRIMARY_SELECTION ==
              ZWLR_DATA_CONTROL_DEVICE_V1_SET_PRIMARY_SELECTION);
static_assert(EXT_DATA_CONTROL_DEVICE_V1_DESTROY == ZWLR_DATA_CONTROL_DEVICE_V1_DESTROY);
static_assert(EXT_DATA_CONTROL_SOURCE_V1_OFFER == ZWLR_DATA_CONTROL_SOURCE_V1_OFFER);
static_assert(EXT_DATA_CONTROL_SOURCE_V1_DESTROY == ZWLR_DATA_CONTROL_SOURCE_V1_DESTROY);
static_assert(EXT_DATA_CONTROL_OFFER_V1_RECEIVE == ZWLR_DATA_CONTROL_OFFER_V1_RECEIVE);
static_assert(EXT_DATA_CONTROL_OFFER_V1_DESTROY == ZWLR_DATA_CONTROL_OFFER_V1_DESTROY);

// The listeners, with the events in the protocols' order.
struct DeviceListener {
    void (*dataOffer)(void*, wl_proxy*, wl_proxy*);
    // The last argument is null when the selection is empty; the same holds for primarySelection.
    void (*selection)(void*, wl_proxy*, wl_proxy*);
    void (*finished)(void*, wl_proxy*);
    void (*primarySelection)(void*, wl_proxy*, wl_proxy*);
};
struct SourceListener {
    void (*send)(void*, wl_proxy*, const char*, int32_t);
    void (*cancelled)(void*, wl_proxy*);
};
struct OfferListener {
    void (*offer)(void*, wl_proxy*, const char*);
};
// libwayland takes a listener as a bare array of function pointers, so a table that is too short
// would be read past its end. Equal sizes prove an equal number of events, but not their order or
// argument types; those must be kept right by hand.
static_assert(sizeof(DeviceListener) == sizeof(zwlr_data_control_device_v1_listener));
static_assert(sizeof(DeviceListener) == sizeof(ext_data_control_device_v1_listener));
static_assert(sizeof(SourceListener) == sizeof(zwlr_data_control_source_v1_listener));
static_assert(sizeof(SourceListener) == sizeof(ext_data_control_source_v1_listener));
static_assert(sizeof(OfferListener) == sizeof(zwlr_data_control_offer_v1_listener));
static_assert(sizeof(OfferListener) == sizeof(ext_data_control_offer_v1_listener));

// What differs at run time. libwayland encodes requests and decodes events by these tables, so a
// manager bound from one row must get its device, sources and offers from the same row.
struct Protocol {
    const char* name;
    // The highest version asked for. The bound version is the smaller of this and what the
    // compositor announces, as binding above the announced version is a protocol error.
    uint maxVersion;
    const wl_interface* manager;
    const wl_interface* device;
    const wl_interface* source;
    const wl_interface* offer;
};
const Protocol extProtocol{
    "ext_data_control_manager_v1",          1,
    &ext_data_control_manager_v1_interface, &ext_data_control_device_v1_interface,
    &ext_data_control_source_v1_interface,  &ext_data_control_offer_v1_interface};
const Protocol wlrProtocol{
    "zwlr_data_control_manager_v1",          2,
    &zwlr_data_control_manager_v1_interface, &zwlr_data_control_device_v1_interface,
    &zwlr_data_control_source_v1_interface,  &zwlr_data_control_offer_v1_interface};

// In order of preference.
const std::array<const char*, 3> textTypes{"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"};
// The type's presence is not enough: markedSecret also reads its value.
const QString secretHint = QStringLiteral("x-kde-passwordManagerHint");
// Tells this program's own offer from another's: only while the source that
// offers it is still the selection (another program may copy the type too).
const char* const ownerMark = "application/x-nuvrel-owner";

// Kept on the heap, because its address is the listener's user data and State::offer points to it;
// growth of the vector that holds it must not move it.
struct Offer {
    wl_proxy* proxy = nullptr;
    // Filled by one event per type, after the offer is announced and before the selection event
    // that uses it.
    QStringList types;
};

// One answer to a reader: written as the pipe takes it, never blocking.
struct Writer {
    // Owned from the moment it is set, and closed by the destructor. That close is what tells the
    // reader the data is complete.
    int fd = -1;
    QByteArray bytes;
    qsizetype written = 0;
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> timeout;
    ~Writer() {
        // The notifier goes before the descriptor is closed, or it would watch a number that the
        // next opened file may get.
        notifier.reset();
        if (fd >= 0)
            ::close(fd);
    }
    // True once there is nothing more to do.
    bool writeSome() {
        // Goes on from `written`. With 100000 bytes and room for 65536 in the pipe, the first
        // write takes 65536, the next fails with EAGAIN and the result is false; the next call
        // sends the other 34464. Empty content is done at once.
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.constData() + written,
                                      static_cast<size_t>(bytes.size() - written));
            if (n > 0) {
                written += n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // A full pipe waits for the reader; a reader gone ends it.
            return !(n < 0 && errno == EAGAIN);
        }
        return true;
    }
};

// A reader that takes nothing for this long is given up.
constexpr int writerIdleMs = 10000;

// Every format of one offer, read side by side: an owner may answer the
// requests in any order, and each pipe is drained as it fills.
struct SnapshotRead {
    struct Part {
        QString name;
        int fd = -1;
        QByteArray bytes;
        // `ended` means nothing more will be read; `kept` is set only at end of file. Bytes cut
        // short by a failure, the size limit or the timeout therefore never reach the result.
        bool ended = false;
        bool kept = false;
        std::unique_ptr<QSocketNotifier> notifier;
    };
    std::vector<std::unique_ptr<Part>> parts;
    QTimer timer;
    Pasteboard::SnapshotCallback done;
    // Bytes held by all parts together, as they share one size limit.
    qsizetype total = 0;
    bool complete = true;
    // Guards against a second finish, from the timer or another pipe, before the queued deletion
    // has run.
    bool finished = false;

    ~SnapshotRead() { closeAll(); }
    void closeAll() {
        for (auto& part : parts) {
            // As in Writer, the notifier must be gone before its descriptor is closed.
            part->notifier.reset();
            if (part->fd >= 0)
                ::close(part->fd);
            part->fd = -1;
        }
    }
    bool allEnded() const {
        // True with no parts at all, so an offer without types finishes immediately.
        return std::all_of(parts.begin(), parts.end(), [](const auto& p) { return p->ended; });
    }
    // Takes what the pipe holds now.
    void drain(Part& part) {
        char buffer[65536];
        while (!part.ended) {
            const ssize_t n = ::read(part.fd, buffer, sizeof buffer);
            if (n > 0) {
                part.bytes.append(buffer, n);
                total += n;
                // Past the limit, with what the others hold: left out.
                if (total > ClipboardSnapshot::sizeLimit) {
                    // The part that crosses the limit is dropped, whichever is the largest, and
                    // its share is given back to the others. With a limit of 100, others holding
                    // 70 and 20 here, reading 15 makes 105; this part's 35 go and the total is 70
                    // again.
                    total -= part.bytes.size();
                    part.bytes = {};
                    part.ended = true;
                    complete = false;
                }
            } else if (n == 0) {
                // A zero read means every write end is closed, so the data is whole. A format with
                // no bytes is kept too, as an empty one.
                part.ended = true;
                part.kept = true;
            } else if (errno != EINTR) {
                // EAGAIN leaves the part open for its notifier to call again; another error ends
                // it without keeping it. EINTR only repeats the read.
                if (errno != EAGAIN) {
                    part.ended = true;
                    complete = false;
                }
                return;
            }
        }
    }
    // Gives the kept formats in the offer's order. A part still open at the timeout is not kept,
    // which marks the snapshot as incomplete.
    ClipboardSnapshot result() const {
        ClipboardSnapshot snapshot;
        snapshot.complete = complete;
        for (const auto& part : parts) {
            if (part->kept)
                snapshot.formats.append({part->name, part->bytes});
            else
                snapshot.complete = false;
        }
        return snapshot;
    }
};

} // namespace

// Owns the display, its proxies and the transfers in progress. Its address is the user data of the
// registry, device and source listeners, so it must stay where it was allocated.
struct WaylandPasteboard::Connection {
    // The context object for queued calls and signal connections, which Qt drops along with it.
    // Null until the pasteboard's constructor sets it, so no selection event may be dispatched
    // before then.
    WaylandPasteboard* owner = nullptr;
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_proxy* seat = nullptr;
    const Protocol* protocol = nullptr;
    uint version = 0;
    // The globals' registry names and versions; a name of 0 means the global was not announced.
    uint32_t extName = 0, extVersion = 0, wlrName = 0, wlrVersion = 0;
    wl_proxy* manager = nullptr;
    wl_proxy* device = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;
    Limits limits;
    // Set once by checkLost and never cleared, since an error on a Wayland display is final.
    bool lost = false;
    // A round trip made in this turn of the event loop: a run asks several
    // questions at once, and each round trip waits for the compositor.
    bool synced = false;

    struct State {
        // Points into `offers` and does not own; null while the selection is empty.
        Offer* offer = nullptr;
        // This program's source while it is the selection, and what it
        // offers, format by format.
        wl_proxy* source = nullptr;
        // Kept as long as the source, since readers may ask for it at any time after the write.
        ClipboardSnapshot content;
        // Raised by a write made here and by a change reported from elsewhere, not by the report
        // of a write made here.
        qint64 count = 0;
        // A clear made here, until the compositor reports it.
        bool ownClear = false;
    };
    // Indexed by the value of Selection: 0 is the clipboard, 1 the primary selection.
    std::array<State, 2> states;
    std::vector<std::unique_ptr<Offer>> offers;
    std::vector<std::unique_ptr<Writer>> writers;
    std::vector<std::unique_ptr<SnapshotRead>> snapshotReads;

    ~Connection() {
        // Their callers are told nothing once the pasteboard is gone.
        snapshotReads.clear();
        writers.clear();
        // Proxies belong to the display, so all of them go before it is disconnected.
        for (auto& offer : offers)
            destroyProxy(offer->proxy, ZWLR_DATA_CONTROL_OFFER_V1_DESTROY);
        for (State& state : states)
            destroyProxy(state.source, ZWLR_DATA_CONTROL_SOURCE_V1_DESTROY);
        destroyProxy(device, ZWLR_DATA_CONTROL_DEVICE_V1_DESTROY);
        destroyProxy(manager, ZWLR_DATA_CONTROL_MANAGER_V1_DESTROY);
        if (seat)
            wl_proxy_destroy(seat);
        if (registry)
            wl_registry_destroy(registry);
        // Disconnecting closes the display's descriptor, so its notifier must be gone first.
        notifier.reset();
        if (display) {
            // The destroy requests above are only buffered until this flush. The display is null
            // when connecting failed.
            wl_display_flush(display);
            wl_display_disconnect(display);
        }
    }

    // Sends the destructor request and frees the proxy in one step; null is accepted. The wlr
    // opcodes passed in serve both protocols, as the assertions at the top ensure.
    static void destroyProxy(wl_proxy* proxy, uint32_t opcode) {
        if (proxy)
            wl_proxy_marshal_flags(proxy, opcode, nullptr, wl_proxy_get_version(proxy),
                                   WL_MARSHAL_FLAG_DESTROY);
    }

    // Requests wait in libwayland's buffer until flushed, so code that expects an answer must call
    // this before it waits.
    void flush() {
        if (!lost)
            wl_display_flush(display);
    }

    bool checkLost() {
        if (!lost && wl_display_get_error(display) != 0) {
            lost = true;
            // A dead socket stays readable, so the notifier would otherwise fire without end.
            notifier->setEnabled(false);
            nuvrel::logLine(QStringLiteral("The Wayland clipboard connection was lost"));
        }
        return lost;
    }

    // Reads and handles whatever the compositor has sent.
    void pump() {
        if (lost)
            return;
        // A read cannot be prepared while events are still queued, so those are handled first.
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0)
                break;
        }
        if (wl_display_read_events(display) == 0)
            wl_display_dispatch_pending(display);
        // Handlers may have made requests, such as destroying replaced offers, which should not
        // wait for the next event.
        flush();
        checkLost();
    }

    // Up to date with the compositor: everything it did before now, or
    // before an earlier call in the same turn of the event loop, is seen.
    bool sync() {
        // The round trip runs the listeners, which may free offers. Callers must therefore look up
        // state.offer after this call, not before.
        if (lost)
            return false;
        if (synced)
            return true;
        if (wl_display_roundtrip(display) < 0)
            checkLost();
        // Later calls in this turn return at once. The queued call that resets this also runs
        // inside a nested event loop, such as the one in receive.
        synced = true;
        QMetaObject::invokeMethod(
            owner, [this] { synced = false; }, Qt::QueuedConnection);
        return !lost;
    }

    bool isOwn(const State& state) const {
        // The source alone would not do: it stays set until its cancelled event, while the current
        // offer may already be another program's.
        return state.offer && state.source && state.offer->types.contains(ownerMark);
    }

    void forgetUnused() {
        auto unused = [this](const std::unique_ptr<Offer>& offer) {
            return offer.get() != states[0].offer && offer.get() != states[1].offer;
        };
        // Two passes, as the proxies must be destroyed while their entries still exist. An
        // announced offer that no selection uses yet would go as well; this relies on the
        // selection event following directly on its offer.
        for (auto& offer : offers)
            if (unused(offer)) {
                destroyProxy(offer->proxy, ZWLR_DATA_CONTROL_OFFER_V1_DESTROY);
                offer->proxy = nullptr;
            }
        offers.erase(std::remove_if(offers.begin(), offers.end(), unused), offers.end());
    }

    void selectionChanged(Selection which, wl_proxy* proxy) {
        State& state = states[static_cast<size_t>(which)];
        // Stays null for an empty selection, as no recorded offer has a null proxy.
        Offer* next = nullptr;
        for (auto& offer : offers)
            if (offer->proxy == proxy)
                next = offer.get();
        // Set before forgetUnused, which would otherwise destroy the new offer as unused.
        state.offer = next;
        forgetUnused();
        // The clear was counted when it was made. The flag is used up by one empty selection, so a
        // later clear from elsewhere counts.
        if (!next && std::exchange(state.ownClear, false))
            return;
        state.ownClear = false;
        // Counted in write already. If setString takes the count from 4 to 5, the compositor's
        // report leaves it at 5, and another program's copy makes it 6.
        if (isOwn(state))
            return;
        ++state.count;
        // Not from inside the dispatch: a receiver may read at once.
        QMetaObject::invokeMethod(
            owner,
            [weak = QPointer<WaylandPasteboard>(owner), which] {
                if (weak)
                    Q_EMIT weak->changed(which);
            },
            Qt::QueuedConnection);
    }

    // Answers a reader of this program's source, and takes ownership of `fd`.
    void serve(wl_proxy* source, const char* type, int fd) {
        const auto state = std::find_if(states.begin(), states.end(),
                                        [source](const State& s) { return s.source == source; });
        const ClipboardSnapshot::Format* format =
            state == states.end() ? nullptr : state->content.find(QString::fromUtf8(type));
        // A type not in the content, or a source already replaced, gets its pipe closed, which the
        // reader sees as empty data. A request for the owner mark ends here too, as the mark is
        // offered but never stored.
        if (!format) {
            ::close(fd);
            return;
        }
        auto writer = std::make_unique<Writer>();
        writer->fd = fd;
        // The writer holds its own reference to the bytes, so a new copy made during the transfer
        // does not change what this reader gets.
        writer->bytes = format->bytes;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // Content that fits the pipe is finished here; leaving the function destroys the writer
        // and closes the descriptor.
        if (writer->writeSome())
            return;
        Writer* raw = writer.get();
        writer->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        writer->timeout = std::make_unique<QTimer>();
        writer->timeout->setSingleShot(true);
        // Both the notifier and the timeout end here. The two are stopped at once, so neither can
        // fire again before the queued deletion.
        const auto finish = [this, raw] {
            raw->notifier->setEnabled(false);
            raw->timeout->stop();
            // Not inside the notifier's own signal.
            QMetaObject::invokeMethod(
                owner,
                [this, raw] {
                    writers.erase(std::remove_if(writers.begin(), writers.end(),
                                                 [raw](const auto& w) { return w.get() == raw; }),
                                  writers.end());
                },
                Qt::QueuedConnection);
        };
        QObject::connect(writer->notifier.get(), &QSocketNotifier::activated, owner, [raw, finish] {
            // Restarted whenever the pipe takes more, so the limit is on idle time and not on the
            // whole transfer: a reader that takes some every 5 seconds may go on for minutes.
            raw->timeout->start(writerIdleMs);
            if (raw->writeSome())
                finish();
        });
        QObject::connect(writer->timeout.get(), &QTimer::timeout, owner, finish);
        writer->timeout->start(writerIdleMs);
        writers.push_back(std::move(writer));
    }

    // Another selection has replaced the source, so its content can be dropped. The count is left
    // alone; the selection event deals with it.
    void sourceCancelled(wl_proxy* source) {
        for (State& state : states)
            if (state.source == source) {
                state.source = nullptr;
                state.content = {};
            }
        destroyProxy(source, ZWLR_DATA_CONTROL_SOURCE_V1_DESTROY);
        flush();
    }

    void deviceFinished() {
        nuvrel::logLine(QStringLiteral("The Wayland clipboard is no longer offered"));
        destroyProxy(device, ZWLR_DATA_CONTROL_DEVICE_V1_DESTROY);
        // Without a device, a later write only raises the count, and queries find no offer.
        device = nullptr;
        for (State& state : states)
            state.offer = nullptr;
        forgetUnused();
    }

    // Asks the offer's owner for `type`; the read end of the pipe it writes
    // to, or -1.
    int request(Offer& offer, const char* type) {
        int fds[2];
        // Close-on-exec matters for more than tidiness: a child process that inherited the write
        // end would keep the pipe open, and its end would never be seen.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return -1;
        // Only this end: the other is the owner's, which may write blocking.
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        // libwayland duplicates the descriptor while it queues the request, so this program's copy
        // can be closed right after. Left open, it would keep the read from ever reaching end of
        // file.
        wl_proxy_marshal_flags(offer.proxy, ZWLR_DATA_CONTROL_OFFER_V1_RECEIVE, nullptr,
                               wl_proxy_get_version(offer.proxy), 0, type, fds[1]);
        ::close(fds[1]);
        // The caller must close this end, and must flush before it waits for data.
        return fds[0];
    }

    // The bytes of `type` from the offer, within the limits; none when the
    // owner sends too much, nothing in time, or cannot be asked.
    std::optional<QByteArray> receive(Offer& offer, const char* type) {
        int fds[2];
        fds[0] = request(offer, type);
        if (fds[0] < 0)
            return std::nullopt;
        // Without this the owner would not hear of the request, and the wait would run to its
        // timeout.
        flush();

        QByteArray data;
        enum class End { open, complete, tooLarge, late, failed } end = End::open;
        const auto drain = [&] {
            char buffer[65536];
            while (end == End::open) {
                const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
                if (n > 0) {
                    data.append(buffer, n);
                    // Checked after appending, so exactly maxBytes is accepted, and up to one
                    // buffer more is held before giving up.
                    if (data.size() > limits.maxBytes)
                        end = End::tooLarge;
                } else if (n == 0) {
                    end = End::complete;
                } else if (errno != EINTR) {
                    if (errno != EAGAIN)
                        end = End::failed;
                    return;
                }
            }
        };
        drain();
        if (end == End::open) {
            // Waits in a nested event loop, so Wayland events are still handled meanwhile. They
            // may replace the selection and free `offer`, which is why it is not used past this
            // point.
            QEventLoop loop;
            QSocketNotifier readable(fds[0], QSocketNotifier::Read);
            QTimer timer;
            timer.setSingleShot(true);
            QObject::connect(&readable, &QSocketNotifier::activated, &loop, [&] {
                drain();
                if (end != End::open)
                    loop.quit();
            });
            QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
                end = End::late;
                loop.quit();
            });
            // Started once and not restarted, so it bounds the whole answer.
            timer.start(limits.timeoutMs);
            loop.exec(QEventLoop::ExcludeUserInputEvents);
            // Left early: the program is ending.
            if (end == End::open)
                end = End::failed;
        }
        ::close(fds[0]);
        switch (end) {
        case End::complete:
            return data;
        case End::tooLarge:
            // Whole MiB are shown as such: 8388608 gives "8 MiB", 1000000 gives "1000000 bytes".
            nuvrel::logLine(
                QStringLiteral("Clipboard text not read: larger than ") +
                (limits.maxBytes % (1024 * 1024) == 0
                     ? QString::number(limits.maxBytes / (1024 * 1024)) + QStringLiteral(" MiB")
                     : QString::number(limits.maxBytes) + QStringLiteral(" bytes")));
            return std::nullopt;
        case End::late:
            nuvrel::logLine(
                QStringLiteral("Clipboard text not read: its owner sent nothing in %1 seconds")
                    .arg(limits.timeoutMs / 1000.0));
            return std::nullopt;
        default:
            return std::nullopt;
        }
    }

    std::optional<QString> text(Selection which) {
        if (!sync())
            return std::nullopt;
        State& state = states[static_cast<size_t>(which)];
        if (!state.offer)
            return std::nullopt;
        if (isOwn(state))
            return state.content.text();
        // Only the first type present is asked for. An offer with "UTF8_STRING" and "text/plain"
        // is read as "UTF8_STRING", and if that fails there is no second try, so a caller waits
        // for one timeout at most.
        for (const char* type : textTypes) {
            if (!state.offer->types.contains(QLatin1String(type)))
                continue;
            // Read from the offer as it is now: a newer copy that comes
            // meanwhile is counted, and read by the next caller.
            if (const auto bytes = receive(*state.offer, type))
                return QString::fromUtf8(*bytes);
            return std::nullopt;
        }
        return std::nullopt;
    }

    // The compositor has made this program's source the selection, and
    // nothing has replaced it since.
    bool holdsWrite(Selection which, const QString& written) {
        if (!sync())
            return false;
        const State& state = states[static_cast<size_t>(which)];
        // The text is compared too, as a later write from this program also makes the selection
        // its own.
        return isOwn(state) && state.content.text() == written;
    }

    bool offersText(Selection which) {
        if (!sync())
            return false;
        const State& state = states[static_cast<size_t>(which)];
        // Decided by the type names alone, so no data is read and the owner is not asked.
        return state.offer && std::any_of(textTypes.begin(), textTypes.end(), [&](const char* t) {
                   return state.offer->types.contains(QLatin1String(t));
               });
    }

    bool markedSecret(Selection which) {
        if (!sync())
            return false;
        State& state = states[static_cast<size_t>(which)];
        // This program's own copies are never taken as secret, and no pipe is opened for them.
        if (!state.offer || isOwn(state) || !state.offer->types.contains(secretHint))
            return false;
        const auto bytes = receive(*state.offer, "x-kde-passwordManagerHint");
        // The hint counts only with this value: "secret" followed by a newline is accepted, while
        // another value or a failed read gives false.
        return bytes && bytes->trimmed() == "secret";
    }

    // A null source clears the selection. The device must not be null, which write checks first.
    void setSelection(Selection which, wl_proxy* source) {
        const uint32_t opcode = which == Selection::clipboard
                                    ? ZWLR_DATA_CONTROL_DEVICE_V1_SET_SELECTION
                                    : ZWLR_DATA_CONTROL_DEVICE_V1_SET_PRIMARY_SELECTION;
        wl_proxy_marshal_flags(device, opcode, nullptr, wl_proxy_get_version(device), 0, source);
    }

    // The formats to offer for `snapshot`: each as it was, and the text
    // also under the usual text types it lacks, as other programs ask for it.
    static ClipboardSnapshot offerable(const ClipboardSnapshot& snapshot) {
        ClipboardSnapshot offered;
        for (const ClipboardSnapshot::Format& f : snapshot.formats) {
            // The first of two formats with the same name is kept. The owner mark is left out
            // because write adds it itself.
            if (f.name != QLatin1String(ownerMark) && !offered.find(f.name))
                offered.formats.append(f);
        }
        if (const std::optional<QString> text = snapshot.text()) {
            const QByteArray bytes = text->toUtf8();
            for (const char* type : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING"}) {
                // A type already there keeps its own bytes. If only UTF8_STRING is present and the
                // text is "é", both text/plain types are added with the bytes C3 A9.
                if (!offered.find(QLatin1String(type)))
                    offered.formats.append({QLatin1String(type), bytes});
            }
        }
        return offered;
    }

    // Offers one buffer under five names. An empty string still gives five formats, so setting it
    // offers empty text and does not clear the selection.
    static ClipboardSnapshot textContent(const QString& text) {
        const QByteArray bytes = text.toUtf8();
        ClipboardSnapshot content;
        for (const char* type :
             {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"})
            content.formats.append({QLatin1String(type), bytes});
        return content;
    }

    // Every format the offer holds, read at once within the snapshot's
    // limits; `done` runs on the main thread, never after the connection
    // is gone.
    void takeSnapshot(Selection which, SnapshotCallback done);

    // Makes `content` the selection; none clears it.
    void write(Selection which, const std::optional<ClipboardSnapshot>& content) {
        State& state = states[static_cast<size_t>(which)];
        // Counted before the check for a lost connection, so callers see the count move even when
        // nothing can be sent.
        ++state.count;
        // What the compositor makes of the write is yet to be seen.
        synced = false;
        if (lost || !device)
            return;
        // Detached here but destroyed only at the end. From now on a request to it matches no
        // state in serve.
        wl_proxy* previous = std::exchange(state.source, nullptr);
        state.content = {};
        state.ownClear = !content;
        if (content) {
            // Static because libwayland keeps the pointer for as long as the source lives.
            static const SourceListener listener{
                [](void* data, wl_proxy* source, const char* type, int32_t fd) {
                    static_cast<Connection*>(data)->serve(source, type, fd);
                },
                [](void* data, wl_proxy* source) {
                    static_cast<Connection*>(data)->sourceCancelled(source);
                }};
            wl_proxy* source =
                wl_proxy_marshal_flags(manager, ZWLR_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE,
                                       protocol->source, wl_proxy_get_version(manager), 0, nullptr);
            wl_proxy_add_listener(
                source, reinterpret_cast<void (**)(void)>(const_cast<SourceListener*>(&listener)),
                this);
            const auto offer = [source](const char* type) {
                wl_proxy_marshal_flags(source, ZWLR_DATA_CONTROL_SOURCE_V1_OFFER, nullptr,
                                       wl_proxy_get_version(source), 0, type);
            };
            // The types must all be offered before the source is set as the selection; the
            // protocol does not allow adding one afterwards.
            for (const ClipboardSnapshot::Format& f : content->formats)
                offer(f.name.toUtf8().constData());
            offer(ownerMark);
            // No event for the source can arrive before a later dispatch, so serve finds both
            // source and content in place.
            state.source = source;
            state.content = *content;
        }
        setSelection(which, state.source);
        // After the new one is set, so the selection is never empty between.
        destroyProxy(previous, ZWLR_DATA_CONTROL_SOURCE_V1_DESTROY);
        flush();
    }
};

// `done` may run before this returns: when the connection is lost, the selection is empty or this
// program's own, or no pipe is left to wait for.
void WaylandPasteboard::Connection::takeSnapshot(Selection which, SnapshotCallback done) {
    if (!sync()) {
        ClipboardSnapshot none;
        // An empty snapshot marked incomplete means the selection is unknown, unlike the empty
        // result below for a selection that holds nothing.
        none.complete = false;
        done(none);
        return;
    }
    State& state = states[static_cast<size_t>(which)];
    if (!state.offer) {
        done({});
        return;
    }
    // This program's own copy is at hand; asking for it would make this
    // very thread serve it.
    if (isOwn(state)) {
        // A copy: the callback may write, which replaces the content.
        const ClipboardSnapshot own = state.content;
        done(own);
        return;
    }
    auto read = std::make_unique<SnapshotRead>();
    read->done = std::move(done);
    for (const QString& type : state.offer->types) {
        // The mark is no content, and a type listed twice would be read twice and counted twice
        // against the limit.
        if (type == QLatin1String(ownerMark) ||
            std::any_of(read->parts.begin(), read->parts.end(),
                        [&](const auto& p) { return p->name == type; }))
            continue;
        auto part = std::make_unique<SnapshotRead::Part>();
        part->name = type;
        part->fd = request(*state.offer, type.toUtf8().constData());
        // The part stays in the list without being kept, so the other formats are still read and
        // the result is marked incomplete.
        if (part->fd < 0) {
            part->ended = true;
            read->complete = false;
        }
        read->parts.push_back(std::move(part));
    }
    flush();
    SnapshotRead* raw = read.get();
    // Reached from a notifier, from the timer, or directly at the end of this function.
    const auto finish = [this, raw] {
        if (raw->finished)
            return;
        raw->finished = true;
        raw->timer.stop();
        // Closed when the read is deleted, after its notifiers.
        for (auto& part : raw->parts) {
            if (part->notifier)
                part->notifier->setEnabled(false);
        }
        const ClipboardSnapshot snapshot = raw->result();
        const SnapshotCallback callback = std::move(raw->done);
        // Not inside one of its own notifiers' signals.
        QMetaObject::invokeMethod(
            owner,
            [this, raw] {
                snapshotReads.erase(std::remove_if(snapshotReads.begin(), snapshotReads.end(),
                                                   [raw](const auto& r) { return r.get() == raw; }),
                                    snapshotReads.end());
            },
            Qt::QueuedConnection);
        // Comes last, since the callback may run an event loop in which the queued call deletes
        // the read. The snapshot and the callback are locals for the same reason.
        callback(snapshot);
    };
    for (auto& part : read->parts) {
        if (part->ended)
            continue;
        SnapshotRead::Part* p = part.get();
        part->notifier = std::make_unique<QSocketNotifier>(part->fd, QSocketNotifier::Read);
        QObject::connect(part->notifier.get(), &QSocketNotifier::activated, owner,
                         [raw, p, finish] {
                             raw->drain(*p);
                             // A pipe at its end stays readable, so its notifier would keep firing
                             // while the other parts are still being read.
                             if (p->ended)
                                 p->notifier->setEnabled(false);
                             if (raw->allEnded())
                                 finish();
                         });
    }
    read->timer.setSingleShot(true);
    QObject::connect(&read->timer, &QTimer::timeout, owner, [raw, finish] {
        // Formats already read to their end are still delivered.
        raw->complete = false;
        finish();
    });
    // One limit for the whole snapshot, not one per format.
    read->timer.start(ClipboardSnapshot::timeLimit);
    // Stored before any finish, as the queued deletion looks for the read in this list. Moving the
    // pointer leaves `raw` valid.
    snapshotReads.push_back(std::move(read));
    // No notifier would ever fire for an offer without types or when every request failed.
    if (raw->allEnded())
        finish();
}

namespace {

// A view of the second selection with no state of its own. The pasteboard that creates it also
// owns the connection it refers to, so it must not be used after that pasteboard is gone.
class PrimaryPasteboard : public Pasteboard {
public:
    explicit PrimaryPasteboard(WaylandPasteboard::Connection& connection)
        : connection(connection) {}
    // Makes no round trip, so it shows only the changes handled so far.
    qint64 changeCount() const override { return connection.states[1].count; }
    std::optional<QString> string() const override {
        return connection.text(WaylandPasteboard::Selection::primary);
    }
    bool offersString() const override {
        return connection.offersText(WaylandPasteboard::Selection::primary);
    }
    bool isMarkedSecret() const override {
        return connection.markedSecret(WaylandPasteboard::Selection::primary);
    }
    bool holdsWrite(const QString& written) const override {
        return connection.holdsWrite(WaylandPasteboard::Selection::primary, written);
    }
    void clearContents() override {
        connection.write(WaylandPasteboard::Selection::primary, std::nullopt);
    }
    void setString(const QString& text) override {
        connection.write(WaylandPasteboard::Selection::primary,
                         WaylandPasteboard::Connection::textContent(text));
    }

private:
    WaylandPasteboard::Connection& connection;
};

} // namespace

// Needs two round trips: the first collects the globals, the second brings the selections as they
// stand. On failure it returns null with the reason in `whyNot`, if given; on success `whyNot` is
// left untouched.
std::unique_ptr<WaylandPasteboard> WaylandPasteboard::connectTo(const QByteArray& displayName,
                                                                QString* whyNot) {
    const auto refuse = [whyNot](const QString& reason) {
        if (whyNot)
            *whyNot = reason;
        return nullptr;
    };
    auto c = std::make_unique<Connection>();
    // With a null name libwayland picks the display from the environment.
    c->display = wl_display_connect(displayName.isEmpty() ? nullptr : displayName.constData());
    if (!c->display)
        return refuse(QStringLiteral("no Wayland display could be reached"));

    static const wl_registry_listener registryListener{
        [](void* data, wl_registry* registry, uint32_t name, const char* interface,
           uint32_t version) {
            auto* c = static_cast<Connection*>(data);
            // The first seat announced is used and later ones are ignored.
            if (qstrcmp(interface, wl_seat_interface.name) == 0 && !c->seat)
                c->seat =
                    static_cast<wl_proxy*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
            else if (qstrcmp(interface, extProtocol.name) == 0)
                c->extName = name, c->extVersion = version;
            else if (qstrcmp(interface, wlrProtocol.name) == 0)
                c->wlrName = name, c->wlrVersion = version;
        },
        [](void*, wl_registry*, uint32_t) {}};
    c->registry = wl_display_get_registry(c->display);
    wl_registry_add_listener(c->registry, &registryListener, c.get());
    // When this returns, the globals present at connection time have been announced, so a missing
    // one is really absent.
    if (wl_display_roundtrip(c->display) < 0)
        return refuse(QStringLiteral("the Wayland display did not answer"));
    uint32_t name = 0;
    // ext is preferred when both are announced, whatever their order.
    if (c->extName) {
        c->protocol = &extProtocol;
        name = c->extName;
        c->version = std::min<uint>(c->extVersion, extProtocol.maxVersion);
    } else if (c->wlrName) {
        c->protocol = &wlrProtocol;
        name = c->wlrName;
        // A compositor announcing version 3 is bound at 2, and one announcing 1 at 1.
        c->version = std::min<uint>(c->wlrVersion, wlrProtocol.maxVersion);
    } else {
        return refuse(QStringLiteral("the compositor offers no data-control protocol"));
    }
    if (!c->seat)
        return refuse(QStringLiteral("the compositor offers no seat"));
    c->manager = static_cast<wl_proxy*>(
        wl_registry_bind(c->registry, name, c->protocol->manager, c->version));

    static const DeviceListener deviceListener{
        [](void* data, wl_proxy*, wl_proxy* proxy) {
            // Attached while the offer is being announced, as its types are the next events;
            // attached later, it would miss them.
            static const OfferListener offerListener{[](void* data, wl_proxy*, const char* type) {
                static_cast<Offer*>(data)->types.append(QString::fromUtf8(type));
            }};
            auto offer = std::make_unique<Offer>();
            offer->proxy = proxy;
            wl_proxy_add_listener(
                proxy,
                reinterpret_cast<void (**)(void)>(const_cast<OfferListener*>(&offerListener)),
                offer.get());
            static_cast<Connection*>(data)->offers.push_back(std::move(offer));
        },
        [](void* data, wl_proxy*, wl_proxy* offer) {
            static_cast<Connection*>(data)->selectionChanged(Selection::clipboard, offer);
        },
        [](void* data, wl_proxy*) { static_cast<Connection*>(data)->deviceFinished(); },
        [](void* data, wl_proxy*, wl_proxy* offer) {
            static_cast<Connection*>(data)->selectionChanged(Selection::primary, offer);
        }};
    // The null argument holds the place of the new object's id, which libwayland fills in.
    c->device = wl_proxy_marshal_flags(c->manager, ZWLR_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE,
                                       c->protocol->device, c->version, 0, nullptr, c->seat);
    wl_proxy_add_listener(
        c->device, reinterpret_cast<void (**)(void)>(const_cast<DeviceListener*>(&deviceListener)),
        c.get());

    // Built before the round trip below, because that delivers the first selection events and
    // selectionChanged posts its signal to the owner.
    auto pasteboard = std::unique_ptr<WaylandPasteboard>(new WaylandPasteboard(std::move(c)));
    Connection& connection = *pasteboard->connection;
    // The selections as they are at start are no change.
    if (wl_display_roundtrip(connection.display) < 0)
        return refuse(QStringLiteral("the Wayland display did not answer"));
    for (Connection::State& state : connection.states)
        state.count = 0;
    return pasteboard;
}

WaylandPasteboard::WaylandPasteboard(std::unique_ptr<Connection> c) : connection(std::move(c)) {
    connection->owner = this;
    // A reader that goes away mid-answer must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // Events are read when the display's socket becomes readable, so they need a running event
    // loop; between turns only sync fetches them.
    connection->notifier = std::make_unique<QSocketNotifier>(wl_display_get_fd(connection->display),
                                                             QSocketNotifier::Read);
    connect(connection->notifier.get(), &QSocketNotifier::activated, this,
            [this] { connection->pump(); });
    primary = std::make_unique<PrimaryPasteboard>(*connection);
}

// Defined here because destroying the unique_ptr members needs the complete Connection and
// PrimaryPasteboard types.
WaylandPasteboard::~WaylandPasteboard() = default;

QString WaylandPasteboard::protocolName() const {
    return QString::fromLatin1(connection->protocol->name);
}

// The version bound, which may be lower than the one the compositor announced.
uint WaylandPasteboard::protocolVersion() const {
    return connection->version;
}

// Applies to text and hint reads from the next one on; snapshots use the limits fixed in
// ClipboardSnapshot.
void WaylandPasteboard::setLimits(Limits limits) {
    connection->limits = limits;
}

// Like the primary selection's count, this is read without asking the compositor.
qint64 WaylandPasteboard::changeCount() const {
    return connection->states[0].count;
}

std::optional<QString> WaylandPasteboard::string() const {
    return connection->text(Selection::clipboard);
}

bool WaylandPasteboard::offersString() const {
    return connection->offersText(Selection::clipboard);
}

bool WaylandPasteboard::isMarkedSecret() const {
    return connection->markedSecret(Selection::clipboard);
}

bool WaylandPasteboard::holdsWrite(const QString& written) const {
    return connection->holdsWrite(Selection::clipboard, written);
}

void WaylandPasteboard::clearContents() {
    connection->write(Selection::clipboard, std::nullopt);
}

void WaylandPasteboard::setString(const QString& text) {
    connection->write(Selection::clipboard, Connection::textContent(text));
}

void WaylandPasteboard::takeSnapshot(SnapshotCallback done) {
    connection->takeSnapshot(Selection::clipboard, std::move(done));
}

// An empty snapshot clears the clipboard, so putting back a snapshot of an empty clipboard leaves
// it empty.
void WaylandPasteboard::setSnapshot(const ClipboardSnapshot& snapshot) {
    if (snapshot.isEmpty())
        connection->write(Selection::clipboard, std::nullopt);
    else
        connection->write(Selection::clipboard, Connection::offerable(snapshot));
}

// Version 1 of the wlroots protocol has neither the request nor the event for it.
bool WaylandPasteboard::hasPrimarySelection() const {
    // ext carries it from its first version, wlroots' from its second.
    return connection->protocol == &extProtocol || connection->version >= 2;
}

// Returned even where hasPrimarySelection is false; valid as long as this pasteboard.
Pasteboard& WaylandPasteboard::primarySelection() {
    return *primary;
}
