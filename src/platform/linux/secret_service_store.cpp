#include "platform/linux/secret_service_store.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMutex>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

// Only this file sees glib; QT_NO_KEYWORDS keeps Qt's `signals` out of its way.
#include <dlfcn.h>
// The D-Bus path calls (secret-paths.h) let the common case skip an item
// object per match; they have been in every libsecret since 0.7.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

namespace {

// libsecret, and GIO, GObject and the rest it pulls in (some 1.3 MB resident
// and a good part of start-up's relocations), are opened with the first
// keyring access: most starts never touch the keyring, and the key is read at
// the first run. GLib itself is already mapped by Qt and is linked directly.
#define NUVREL_SECRET_FUNCTIONS(X)                                                                 \
    X(g_cancellable_cancel)                                                                        \
    X(g_cancellable_new)                                                                           \
    X(g_dbus_error_quark)                                                                          \
    X(g_io_error_quark)                                                                            \
    X(g_object_ref)                                                                                \
    X(g_object_unref)                                                                              \
    X(secret_attributes_build)                                                                     \
    X(secret_error_get_quark)                                                                      \
    X(secret_item_delete)                                                                          \
    X(secret_item_delete_finish)                                                                   \
    X(secret_item_get_locked)                                                                      \
    X(secret_item_get_modified)                                                                    \
    X(secret_item_get_secret)                                                                      \
    X(secret_item_set_secret)                                                                      \
    X(secret_item_set_secret_finish)                                                               \
    X(secret_service_get)                                                                          \
    X(secret_service_get_finish)                                                                   \
    X(secret_service_get_secret_for_dbus_path)                                                     \
    X(secret_service_get_secret_for_dbus_path_finish)                                              \
    X(secret_service_search)                                                                       \
    X(secret_service_search_finish)                                                                \
    X(secret_service_search_for_dbus_paths)                                                        \
    X(secret_service_search_for_dbus_paths_finish)                                                 \
    X(secret_service_store)                                                                        \
    X(secret_service_store_finish)                                                                 \
    X(secret_value_get_text)                                                                       \
    X(secret_value_new)                                                                            \
    X(secret_value_unref)

struct LibSecret {
#define NUVREL_DECLARE(name) decltype(&::name) name = nullptr;
    NUVREL_SECRET_FUNCTIONS(NUVREL_DECLARE)
#undef NUVREL_DECLARE
    QString failure; // empty when every function was found

    LibSecret() {
        // Never closed: GObject types cannot be unregistered.
        void* library = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            failure = QString::fromLocal8Bit(dlerror());
            return;
        }
        // A handle's lookup also searches the libraries it depends on
        // (GIO, GObject).
#define NUVREL_LOAD(name)                                                                          \
    name = reinterpret_cast<decltype(name)>(dlsym(library, #name));                                \
    if (!name && failure.isEmpty())                                                                \
        failure = QStringLiteral("libsecret-1.so.0 lacks %1").arg(QLatin1String(#name));
        NUVREL_SECRET_FUNCTIONS(NUVREL_LOAD)
#undef NUVREL_LOAD
    }
};

const LibSecret& lib() {
    static const LibSecret loaded;
    return loaded;
}

QString unavailableText() {
    return QStringLiteral("the keyring library could not be loaded (%1).").arg(lib().failure);
}

// After a cancellation, how long to wait for libsecret to report it before
// leaving the request behind.
constexpr std::chrono::seconds cancelGrace(10);

const SecretSchema* apiKeySchema() {
    // Matched by the two attributes alone, whatever schema stored the item.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.nuvrel.ApiKey";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// The public key's item keeps the name it always had; an endpoint's names
// the host it is for, so the keyring's own window tells them apart.
QByteArray itemLabel(const QString& account) {
    const QString endpointPrefix = QStringLiteral("endpoint:");
    if (!account.startsWith(endpointPrefix))
        return QByteArrayLiteral("Nuvrel API key");
    return (QStringLiteral("Nuvrel API key for ") + QUrl(account.mid(endpointPrefix.size())).host())
        .toUtf8();
}

struct GObjectUnref {
    void operator()(gpointer p) const { lib().g_object_unref(p); }
};
template <typename T> using GRef = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

struct StrvFree {
    void operator()(gchar** v) const { g_strfreev(v); }
};

struct SecretValueUnref {
    void operator()(SecretValue* v) const { lib().secret_value_unref(v); }
};

// One asynchronous call in flight. Its callback may arrive after the waiter
// has given up, so both hold a reference and the last one frees it.
struct Pending {
    GAsyncResult* result = nullptr;
    QEventLoop* loop = nullptr;
    int refs = 2;
};

void release(Pending* p) {
    if (--p->refs > 0)
        return;
    if (p->result)
        lib().g_object_unref(p->result);
    delete p;
}

void onFinished(GObject*, GAsyncResult* result, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    p->result = static_cast<GAsyncResult*>((lib().g_object_ref)(result));
    if (p->loop)
        p->loop->quit();
    release(p);
}

// Qt's glib event dispatcher iterates the thread's default GMainContext, so
// libsecret's callbacks arrive while a QEventLoop runs. Under any other
// dispatcher (QT_NO_GLIB=1) the context is iterated by hand from a timer.
bool qtRunsGlibContext() {
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    return dispatcher && dispatcher->inherits("QEventDispatcherGlib");
}

// Whether a call may show a prompt (unlock the keyring, choose a password for
// a new one, confirm a removal). Those are never cancelled: libsecret cancels
// by dismissing the prompt, and gnome-keyring 42 aborts when an unlock prompt
// is dismissed, taking every other program's keyring with it. Past the
// deadline Nuvrel stops waiting for them instead; the prompt stays for the
// person to answer or close.
enum class Prompting { never, maybe };

// How often a local wait looks whether the program is ending.
constexpr std::chrono::milliseconds endingCheckInterval(100);

// The calls of one read or write, sharing one deadline and one cancellable.
class Operation {
public:
    Operation(std::chrono::milliseconds timeout, const std::function<bool()>& endingCheck)
        : deadline(timeout), cancellable(lib().g_cancellable_new()), ending(endingCheck) {}

    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    bool timedOut() const { return expired; }
    // The wait was left because the program is ending.
    bool abandoned() const { return leftForQuit; }

    // Starts one call and returns its result, or null when it did not come
    // back in time.
    template <typename Start> GRef<GAsyncResult> run(Prompting prompting, Start start) {
        if (expired)
            return nullptr;
        auto* p = new Pending;
        start(prompting == Prompting::never ? cancellable.get() : nullptr, &onFinished, p);
        wait(p, prompting);
        GRef<GAsyncResult> result(
            p->result ? static_cast<GAsyncResult*>((lib().g_object_ref)(p->result)) : nullptr);
        p->loop = nullptr;
        release(p);
        return result;
    }

private:
    // True while the caller should keep waiting: until the deadline, then,
    // for a cancellable call, a short grace for the cancellation to arrive.
    bool keepWaiting(Prompting prompting) {
        if (!deadline.hasExpired())
            return true;
        if (!expired) {
            expired = true;
            if (prompting == Prompting::maybe)
                return false;
            lib().g_cancellable_cancel(cancellable.get());
            deadline = QDeadlineTimer(cancelGrace);
            return true;
        }
        return false;
    }

    void wait(Pending* p, Prompting prompting) {
        if (!QCoreApplication::instance()) {
            waitWithoutQt(p, prompting);
            return;
        }
        QEventLoop loop;
        p->loop = &loop;
        QTimer wake;
        wake.setSingleShot(true);
        QObject::connect(&wake, &QTimer::timeout, &loop, &QEventLoop::quit);
        QTimer pump;
        GMainContext* context = g_main_context_ref_thread_default();
        if (!qtRunsGlibContext()) {
            QObject::connect(&pump, &QTimer::timeout, [context] {
                while (g_main_context_iteration(context, FALSE)) {
                }
            });
            pump.start(10);
        }
        while (!p->result && keepWaiting(prompting)) {
            if (programEnding()) {
                abandon();
                break;
            }
            wake.start(
                std::min(std::chrono::milliseconds(deadline.remainingTime()), endingCheckInterval));
            // Once the application has been told to quit, every exec() returns
            // at once with -1 until its main loop has ended, which it cannot
            // while this wait is on the stack: leave now instead of spinning.
            if (loop.exec() != 0) {
                abandon();
                break;
            }
        }
        g_main_context_unref(context);
        p->loop = nullptr;
    }

    bool programEnding() const { return ending && ending(); }

    // Nobody waits for the answer any more. The call itself may still
    // prompt; a cancellable one is cancelled.
    void abandon() {
        leftForQuit = true;
        expired = true;
        lib().g_cancellable_cancel(cancellable.get());
    }

    void waitWithoutQt(Pending* p, Prompting prompting) {
        GMainContext* context = g_main_context_ref_thread_default();
        while (!p->result && keepWaiting(prompting)) {
            GSource* wake = g_timeout_source_new(static_cast<guint>(deadline.remainingTime()));
            g_source_set_callback(
                wake, +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(wake, context);
            g_main_context_iteration(context, TRUE);
            g_source_destroy(wake);
            g_source_unref(wake);
        }
        g_main_context_unref(context);
    }

    QDeadlineTimer deadline;
    GRef<GCancellable> cancellable;
    const std::function<bool()>& ending;
    bool expired = false;
    bool leftForQuit = false;
};

// A failure that came back from the keyring or the bus.
QString describeError(const GError* error) {
    if (g_error_matches(error, lib().g_dbus_error_quark(), G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, lib().g_dbus_error_quark(), G_DBUS_ERROR_NAME_HAS_NO_OWNER))
        return QStringLiteral("no Secret Service (a desktop keyring such as GNOME Keyring, "
                              "KWallet or KeePassXC) is running on the session bus.");
    if (g_error_matches(error, lib().secret_error_get_quark(), SECRET_ERROR_IS_LOCKED))
        return QStringLiteral("the keyring is locked and was not unlocked.");
    // The bus delivered the call and gave up waiting for the answer: the
    // keyring is what did not answer (D-Bus's own 25 seconds), not the bus.
    if (g_error_matches(error, lib().g_io_error_quark(), G_IO_ERROR_TIMED_OUT) ||
        g_error_matches(error, lib().g_dbus_error_quark(), G_DBUS_ERROR_NO_REPLY) ||
        g_error_matches(error, lib().g_dbus_error_quark(), G_DBUS_ERROR_TIMEOUT) ||
        g_error_matches(error, lib().g_dbus_error_quark(), G_DBUS_ERROR_TIMED_OUT))
        return QStringLiteral("the keyring did not answer (is its unlock prompt waiting for an "
                              "answer?).");
    if (error->domain == lib().g_io_error_quark() || error->domain == G_SPAWN_ERROR)
        return QStringLiteral("the session bus cannot be reached (%1).")
            .arg(QString::fromUtf8(error->message));
    return QStringLiteral("the keyring refused the request (%1).")
        .arg(QString::fromUtf8(error->message));
}

const QString endingText =
    QStringLiteral("Nuvrel is quitting and the keyring did not answer before then.");

QString timeoutText(std::chrono::milliseconds timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return QStringLiteral("the keyring did not answer within %1 (is its unlock prompt waiting for "
                          "an answer?).")
        .arg(seconds == 1 ? QStringLiteral("1 second")
                          : QStringLiteral("%1 seconds").arg(std::max<long long>(seconds, 1)));
}

QString describe(const GError* error, const Operation& op, std::chrono::milliseconds timeout) {
    if (op.abandoned())
        return endingText;
    if (op.timedOut() || !error ||
        g_error_matches(error, lib().g_io_error_quark(), G_IO_ERROR_CANCELLED))
        return timeoutText(timeout);
    return describeError(error);
}

// Every call's shape: connect, find the items, then act on them.
struct Items {
    GRef<SecretService> service;
    std::vector<GRef<SecretItem>> unlocked; // most recently modified first
    int locked = 0;
    QString error; // set when the keyring could not be asked
};

// Sorts a search's items into `found` and frees the list.
void takeItems(Items& found, GList* list) {
    for (GList* l = list; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (lib().secret_item_get_locked(item))
            ++found.locked;
        else
            found.unlocked.emplace_back(static_cast<SecretItem*>((lib().g_object_ref)(item)));
    }
    g_list_free_full(list, lib().g_object_unref);
    // Two items can match when one was stored by another tool in another
    // collection; the one changed last is the key the user meant.
    std::stable_sort(found.unlocked.begin(), found.unlocked.end(),
                     [](const auto& a, const auto& b) {
                         return lib().secret_item_get_modified(a.get()) >
                                lib().secret_item_get_modified(b.get());
                     });
}

// Only these two: a search matches every item that has the attributes asked
// for, so an endpoint's item carries no account=apiKey, and the public
// lookup stays exact.
GHashTable* keyAttributes(const QByteArray& account) {
    return lib().secret_attributes_build(apiKeySchema(), "service", "nuvrel", "account",
                                         account.constData(), static_cast<char*>(nullptr));
}

constexpr int searchFlags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;

// The key among found items, whose secrets were loaded with the search.
const QString notHandedOutText = QStringLiteral("the keyring did not hand out the stored key.");

// The key a secret the keyring handed out holds.
CredentialStore::ReadResult keyIn(SecretValue* value) {
    const gchar* text = lib().secret_value_get_text(value);
    if (!text)
        return {CredentialStore::Status::unavailable,
                {},
                QStringLiteral("the stored key is not UTF-8 text.")};
    return {CredentialStore::Status::ok, QString::fromUtf8(text), {}};
}

CredentialStore::ReadResult keyOf(const Items& found) {
    using Status = CredentialStore::Status;
    for (const auto& item : found.unlocked) {
        std::unique_ptr<SecretValue, SecretValueUnref> value(
            lib().secret_item_get_secret(item.get()));
        if (value)
            return keyIn(value.get());
    }
    if (found.locked > 0)
        return {
            Status::unavailable, {}, QStringLiteral("the keyring is locked and was not unlocked.")};
    if (!found.unlocked.empty())
        return {Status::unavailable, {}, notHandedOutText};
    return {Status::notFound, {}, {}};
}

Items findItems(Operation& op, std::chrono::milliseconds timeout, bool loadSecrets,
                const QByteArray& account) {
    Items found;
    GError* raw = nullptr;
    {
        GRef<GAsyncResult> result =
            op.run(Prompting::never, [](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                lib().secret_service_get(SECRET_SERVICE_OPEN_SESSION, c, cb, d);
            });
        if (result)
            found.service.reset(lib().secret_service_get_finish(result.get(), &raw));
        ErrorPtr error(raw);
        if (!found.service) {
            found.error = describe(error.get(), op, timeout);
            return found;
        }
    }
    std::unique_ptr<GHashTable, HashTableUnref> attributes(keyAttributes(account));
    int flags = searchFlags;
    if (loadSecrets)
        flags |= SECRET_SEARCH_LOAD_SECRETS;
    // Unlocking may prompt.
    GRef<GAsyncResult> result =
        op.run(Prompting::maybe, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            lib().secret_service_search(found.service.get(), apiKeySchema(), attributes.get(),
                                        static_cast<SecretSearchFlags>(flags), c, cb, d);
        });
    if (!result) {
        found.error = describe(nullptr, op, timeout);
        return found;
    }
    raw = nullptr;
    GList* list = lib().secret_service_search_finish(found.service.get(), result.get(), &raw);
    ErrorPtr error(raw);
    if (error) {
        g_list_free_full(list, lib().g_object_unref);
        found.error = describe(error.get(), op, timeout);
        return found;
    }
    takeItems(found, list);
    return found;
}

QString deleteItem(Operation& op, std::chrono::milliseconds timeout, SecretItem* item) {
    // Some keyrings ask before removing an item.
    GRef<GAsyncResult> result =
        op.run(Prompting::maybe, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            lib().secret_item_delete(item, c, cb, d);
        });
    if (!result)
        return describe(nullptr, op, timeout);
    GError* raw = nullptr;
    const gboolean deleted = lib().secret_item_delete_finish(item, result.get(), &raw);
    ErrorPtr error(raw);
    if (error)
        return describe(error.get(), op, timeout);
    if (!deleted)
        return QStringLiteral("the keyring did not remove the item.");
    return {};
}

} // namespace

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds t) : timeout(t) {}
SecretServiceStore::~SecretServiceStore() = default;

void SecretServiceStore::setEndingCheck(std::function<bool()> check) {
    ending = std::move(check);
}

CredentialStore::ReadResult SecretServiceStore::readItem(const QString& account) {
    if (!lib().failure.isEmpty())
        return {Status::unavailable, {}, unavailableText()};
    Operation op(timeout, ending);
    Items found = findItems(op, timeout, true, account.toUtf8());
    if (!found.error.isEmpty())
        return {Status::unavailable, {}, found.error};
    return keyOf(found);
}

namespace {

// The keyring's thread: reads run there, in a GLib context of their own, so
// that the keyring's exchanges go on while the program's own thread is busy
// (reading a large clipboard, say), not only when it returns to its event
// loop. Started with the first read; it waits in poll() between reads.
GMainContext* keyringContext() {
    static GMainContext* const context = [] {
        GMainContext* c = g_main_context_new();
        std::thread([c] {
            g_main_context_push_thread_default(c);
            GMainLoop* loop = g_main_loop_new(c, FALSE);
            g_main_loop_run(loop); // for the life of the process
        }).detach();
        return c;
    }();
    return context;
}

// What the keyring's thread hands to the program's thread.
struct ReadOutcome {
    QMutex mutex;
    bool ended = false;
    // None when the key is locked and the read may not unlock it.
    std::optional<CredentialStore::ReadResult> result;
};

// The calls of one read, on the keyring's thread. Each callback makes the
// next call or ends the chain; the chain always ends with a result (a
// cancelled call's too), hands it over and frees itself.
class ReadChain {
public:
    ReadChain(QByteArray a, std::chrono::milliseconds limit, bool unlock, GCancellable* c,
              std::shared_ptr<ReadOutcome> o, std::function<void()> n)
        : account(std::move(a)), timeout(limit), mayUnlock(unlock),
          cancellable(static_cast<GCancellable*>((lib().g_object_ref)(c))), outcome(std::move(o)),
          notify(std::move(n)) {}

    // On the keyring's thread.
    void start() {
        if (SecretService* held = heldService()) {
            service.reset(static_cast<SecretService*>((lib().g_object_ref)(held)));
            searchPaths();
            return;
        }
        lib().secret_service_get(SECRET_SERVICE_OPEN_SESSION, cancellable.get(),
                                 &ReadChain::gotService, this);
    }

private:
    static void gotService(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<ReadChain*>(data);
        GError* raw = nullptr;
        GRef<SecretService> service(lib().secret_service_get_finish(result, &raw));
        ErrorPtr error(raw);
        if (!service) {
            self->endWithFailure(error.get());
            return;
        }
        if (!heldService())
            heldService() = static_cast<SecretService*>((lib().g_object_ref)(service.get()));
        self->service = std::move(service);
        self->searchPaths();
    }

    // The same service object libsecret itself keeps for the process: held
    // here too (on the keyring's thread only), so a read need not wait a
    // turn of the context to get it.
    static SecretService*& heldService() {
        static SecretService* held = nullptr;
        return held;
    }

    void searchPaths() {
        // The key is read at every run, so the common case (one unlocked
        // item) takes the shortest way: the matching paths, then that one
        // secret, two exchanges with the keyring. Item objects (one more
        // exchange each) are made only when there is a choice to make or a
        // keyring to unlock.
        std::unique_ptr<GHashTable, HashTableUnref> attributes(keyAttributes(account));
        lib().secret_service_search_for_dbus_paths(service.get(), apiKeySchema(), attributes.get(),
                                                   cancellable.get(), &ReadChain::foundPaths, this);
    }

    static void foundPaths(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<ReadChain*>(data);
        gchar** unlocked = nullptr;
        gchar** locked = nullptr;
        GError* raw = nullptr;
        const gboolean ok = lib().secret_service_search_for_dbus_paths_finish(
            self->service.get(), result, &unlocked, &locked, &raw);
        std::unique_ptr<gchar*, StrvFree> unlockedPaths(unlocked);
        std::unique_ptr<gchar*, StrvFree> lockedPaths(locked);
        ErrorPtr error(raw);
        if (!ok) {
            self->endWithFailure(error.get());
            return;
        }
        const guint unlockedCount = unlocked ? g_strv_length(unlocked) : 0;
        const guint lockedCount = locked ? g_strv_length(locked) : 0;
        if (unlockedCount == 0 && lockedCount == 0) {
            self->end({CredentialStore::Status::notFound, {}, {}});
            return;
        }
        // Reading a locked item would unlock it, and unlocking may prompt.
        if (lockedCount > 0 && !self->mayUnlock) {
            self->finish(std::nullopt);
            return;
        }
        if (unlockedCount == 1 && lockedCount == 0) {
            lib().secret_service_get_secret_for_dbus_path(self->service.get(), unlocked[0],
                                                          self->cancellable.get(),
                                                          &ReadChain::gotSecret, self);
            return;
        }
        self->searchItems();
    }

    static void gotSecret(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<ReadChain*>(data);
        GError* raw = nullptr;
        std::unique_ptr<SecretValue, SecretValueUnref> value(
            lib().secret_service_get_secret_for_dbus_path_finish(self->service.get(), result,
                                                                 &raw));
        ErrorPtr error(raw);
        if (error) {
            self->endWithFailure(error.get());
            return;
        }
        self->end(value ? keyIn(value.get())
                        : CredentialStore::ReadResult{
                              CredentialStore::Status::unavailable, {}, notHandedOutText});
    }

    // Several items (the newest is the key) or a locked keyring: item objects.
    void searchItems() {
        std::unique_ptr<GHashTable, HashTableUnref> attributes(keyAttributes(account));
        // Unlocking may prompt, and a prompt is never cancelled (see
        // Prompting): past the deadline the answer is simply not waited for.
        lib().secret_service_search(
            service.get(), apiKeySchema(), attributes.get(),
            static_cast<SecretSearchFlags>(searchFlags | SECRET_SEARCH_LOAD_SECRETS), nullptr,
            &ReadChain::searched, this);
    }

    static void searched(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<ReadChain*>(data);
        GError* raw = nullptr;
        GList* list = lib().secret_service_search_finish(self->service.get(), result, &raw);
        ErrorPtr error(raw);
        if (error) {
            g_list_free_full(list, lib().g_object_unref);
            self->end({CredentialStore::Status::unavailable, {}, describeError(error.get())});
            return;
        }
        Items found;
        takeItems(found, list);
        self->end(keyOf(found));
    }

    // A call that failed, or was cancelled at the deadline.
    void endWithFailure(const GError* error) {
        const bool cancelled =
            !error || g_error_matches(error, lib().g_io_error_quark(), G_IO_ERROR_CANCELLED);
        end({CredentialStore::Status::unavailable,
             {},
             cancelled ? timeoutText(timeout) : describeError(error)});
    }

    void end(const CredentialStore::ReadResult& result) { finish(result); }

    QByteArray account;

    // None: the key is locked and this read may not unlock it.
    void finish(const std::optional<CredentialStore::ReadResult>& result) {
        {
            QMutexLocker lock(&outcome->mutex);
            outcome->ended = true;
            outcome->result = result;
        }
        notify();
        delete this;
    }

    std::chrono::milliseconds timeout;
    bool mayUnlock;
    GRef<GCancellable> cancellable;
    GRef<SecretService> service;
    std::shared_ptr<ReadOutcome> outcome;
    std::function<void()> notify;
};

// One read that nobody waits for, on the program's thread: the chain's
// result and the deadline may come in either order; whichever comes first
// answers. It goes once both the answer is given and the chain has ended.
class AsyncRead : public QObject {
public:
    AsyncRead(QByteArray a, std::chrono::milliseconds limit, bool unlock,
              CredentialStore::QuietReadCallback callback)
        : account(std::move(a)), timeout(limit), mayUnlock(unlock), done(std::move(callback)),
          cancellable(lib().g_cancellable_new()), outcome(std::make_shared<ReadOutcome>()) {
        connect(&deadline, &QTimer::timeout, this, [this] { expire(); });
        deadline.setSingleShot(true);
        deadline.start(timeout);
        reads().push_back(this);
    }
    AsyncRead(const AsyncRead&) = delete;
    AsyncRead& operator=(const AsyncRead&) = delete;
    ~AsyncRead() override { std::erase(reads(), this); }

    void start() {
        auto* chain =
            new ReadChain(account, timeout, mayUnlock, cancellable.get(), outcome, [this] {
                // From the keyring's thread; this read lives until it has come.
                QMetaObject::invokeMethod(
                    this, [this] { chainEnded(); }, Qt::QueuedConnection);
            });
        g_main_context_invoke(
            keyringContext(),
            +[](gpointer data) -> gboolean {
                static_cast<ReadChain*>(data)->start();
                return G_SOURCE_REMOVE;
            },
            chain);
    }

    // The reads of this thread whose chain has a result not yet handed over.
    static void deliverArrived() {
        const std::vector<AsyncRead*> pending = reads();
        for (AsyncRead* read : pending)
            if (std::find(reads().begin(), reads().end(), read) != reads().end())
                read->takeResult();
    }

private:
    static std::vector<AsyncRead*>& reads() {
        static std::vector<AsyncRead*> list;
        return list;
    }

    void takeResult() {
        if (answered)
            return;
        bool ended = false;
        std::optional<CredentialStore::ReadResult> result;
        {
            QMutexLocker lock(&outcome->mutex);
            ended = outcome->ended;
            result = outcome->result;
        }
        if (ended)
            answer(result);
    }

    void chainEnded() {
        chainDone = true;
        takeResult();
        releaseIfDone();
    }

    void expire() {
        if (answered)
            return;
        lib().g_cancellable_cancel(cancellable.get());
        answer(CredentialStore::ReadResult{
            CredentialStore::Status::unavailable, {}, timeoutText(timeout)});
        releaseIfDone();
    }

    void answer(const std::optional<CredentialStore::ReadResult>& result) {
        answered = true;
        deadline.stop();
        // Taken out first: the callback may start the next read, or end the
        // program's event loop.
        CredentialStore::QuietReadCallback callback = std::move(done);
        done = nullptr;
        callback(result);
    }

    // Later, not here: this may run inside a timer's signal.
    void releaseIfDone() {
        if (answered && chainDone)
            deleteLater();
    }

    QByteArray account;
    std::chrono::milliseconds timeout;
    bool mayUnlock;
    CredentialStore::QuietReadCallback done;
    GRef<GCancellable> cancellable;
    std::shared_ptr<ReadOutcome> outcome;
    QTimer deadline;
    bool answered = false;
    bool chainDone = false;
};

// What the keyring's thread hands back after a write.
struct WriteOutcome {
    QMutex mutex;
    bool ended = false;
    CredentialStore::WriteResult result;
};

// The calls of one write, on the keyring's thread: the service, the items of
// the account, then replace the first one's secret (and remove duplicates),
// store a new item, or remove them all. Calls that may prompt get no
// cancellable (see Prompting); the others are cancelled at the deadline.
class WriteChain {
public:
    WriteChain(QByteArray a, QByteArray l, QByteArray s, std::chrono::milliseconds limit,
               GCancellable* c, std::shared_ptr<WriteOutcome> o, std::function<void()> n)
        : account(std::move(a)), label(std::move(l)), secret(std::move(s)), timeout(limit),
          cancellable(static_cast<GCancellable*>((lib().g_object_ref)(c))), outcome(std::move(o)),
          notify(std::move(n)) {}

    void start() {
        lib().secret_service_get(SECRET_SERVICE_OPEN_SESSION, cancellable.get(),
                                 &WriteChain::gotService, this);
    }

private:
    static void gotService(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<WriteChain*>(data);
        GError* raw = nullptr;
        self->service.reset(lib().secret_service_get_finish(result, &raw));
        ErrorPtr error(raw);
        if (!self->service) {
            self->fail(error.get());
            return;
        }
        std::unique_ptr<GHashTable, HashTableUnref> attributes(keyAttributes(self->account));
        lib().secret_service_search(self->service.get(), apiKeySchema(), attributes.get(),
                                    static_cast<SecretSearchFlags>(searchFlags), nullptr,
                                    &WriteChain::searched, self);
    }

    static void searched(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<WriteChain*>(data);
        GError* raw = nullptr;
        GList* list = lib().secret_service_search_finish(self->service.get(), result, &raw);
        ErrorPtr error(raw);
        if (error) {
            g_list_free_full(list, lib().g_object_unref);
            self->fail(error.get());
            return;
        }
        takeItems(self->found, list);
        self->act();
    }

    void act() {
        if (secret.isEmpty()) {
            removeNext();
            return;
        }
        if (found.unlocked.empty()) {
            if (found.locked > 0) {
                end({false, QStringLiteral("the keyring is locked and was not unlocked.")});
                return;
            }
            std::unique_ptr<GHashTable, HashTableUnref> attributes(keyAttributes(account));
            lib().secret_service_store(service.get(), apiKeySchema(), attributes.get(),
                                       SECRET_COLLECTION_DEFAULT, label.constData(), value(),
                                       nullptr, &WriteChain::stored, this);
            return;
        }
        // Replace the secret in place: the item keeps its label and
        // collection, whoever created it; any duplicates go.
        lib().secret_item_set_secret(found.unlocked.front().get(), value(), cancellable.get(),
                                     &WriteChain::replaced, this);
    }

    SecretValue* value() {
        if (!secretValue)
            secretValue.reset(
                lib().secret_value_new(secret.constData(), secret.size(), "text/plain"));
        return secretValue.get();
    }

    static void stored(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<WriteChain*>(data);
        GError* raw = nullptr;
        const gboolean ok = lib().secret_service_store_finish(self->service.get(), result, &raw);
        ErrorPtr error(raw);
        if (!ok) {
            self->fail(error.get());
            return;
        }
        self->end({true, {}});
    }

    static void replaced(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<WriteChain*>(data);
        GError* raw = nullptr;
        const gboolean ok =
            lib().secret_item_set_secret_finish(self->found.unlocked.front().get(), result, &raw);
        ErrorPtr error(raw);
        if (!ok) {
            self->fail(error.get());
            return;
        }
        self->found.unlocked.erase(self->found.unlocked.begin());
        self->duplicatesOnly = true;
        self->removeNext();
    }

    // Removes the found items one at a time (some keyrings ask first).
    void removeNext() {
        if (found.unlocked.empty()) {
            if (!duplicatesOnly && found.locked > 0)
                end({false, QStringLiteral("the keyring is locked and was not unlocked, so the "
                                           "key could not be removed.")});
            else
                end({true, {}});
            return;
        }
        lib().secret_item_delete(found.unlocked.front().get(), nullptr, &WriteChain::removed, this);
    }

    static void removed(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<WriteChain*>(data);
        GError* raw = nullptr;
        const gboolean deleted =
            lib().secret_item_delete_finish(self->found.unlocked.front().get(), result, &raw);
        ErrorPtr error(raw);
        // A duplicate that stays is harmless: the newest item is the key.
        if (!self->duplicatesOnly && (error || !deleted)) {
            if (error)
                self->fail(error.get());
            else
                self->end({false, QStringLiteral("the keyring did not remove the item.")});
            return;
        }
        self->found.unlocked.erase(self->found.unlocked.begin());
        self->removeNext();
    }

    void fail(const GError* error) {
        const bool cancelled =
            !error || g_error_matches(error, lib().g_io_error_quark(), G_IO_ERROR_CANCELLED);
        end({false, cancelled ? timeoutText(timeout) : describeError(error)});
    }

    void end(const CredentialStore::WriteResult& result) {
        {
            QMutexLocker lock(&outcome->mutex);
            outcome->ended = true;
            outcome->result = result;
        }
        notify();
        delete this;
    }

    QByteArray account;
    QByteArray label;
    QByteArray secret;
    std::chrono::milliseconds timeout;
    GRef<GCancellable> cancellable;
    std::shared_ptr<WriteOutcome> outcome;
    std::function<void()> notify;
    GRef<SecretService> service;
    Items found;
    std::unique_ptr<SecretValue, SecretValueUnref> secretValue;
    bool duplicatesOnly = false;
};

// One write that nobody waits for, on the program's thread: answered by the
// chain or by the deadline, whichever comes first; it goes once both the
// answer is given and the chain has ended. It belongs to no window, so a
// window closed meanwhile changes nothing.
class AsyncWrite : public QObject {
public:
    AsyncWrite(std::chrono::milliseconds limit, CredentialStore::WriteCallback callback)
        : timeout(limit), done(std::move(callback)), cancellable(lib().g_cancellable_new()),
          outcome(std::make_shared<WriteOutcome>()) {
        connect(&deadline, &QTimer::timeout, this, [this] { expire(); });
        deadline.setSingleShot(true);
        deadline.start(timeout);
    }
    AsyncWrite(const AsyncWrite&) = delete;
    AsyncWrite& operator=(const AsyncWrite&) = delete;

    void start(const QString& account, const QString& secret) {
        auto* chain = new WriteChain(account.toUtf8(), itemLabel(account), secret.toUtf8(), timeout,
                                     cancellable.get(), outcome, [this] {
                                         QMetaObject::invokeMethod(
                                             this, [this] { chainEnded(); }, Qt::QueuedConnection);
                                     });
        g_main_context_invoke(
            keyringContext(),
            +[](gpointer data) -> gboolean {
                static_cast<WriteChain*>(data)->start();
                return G_SOURCE_REMOVE;
            },
            chain);
    }

private:
    void chainEnded() {
        chainDone = true;
        if (!answered) {
            CredentialStore::WriteResult result;
            {
                QMutexLocker lock(&outcome->mutex);
                result = outcome->result;
            }
            answer(result);
        }
        releaseIfDone();
    }

    void expire() {
        if (answered)
            return;
        lib().g_cancellable_cancel(cancellable.get());
        answer({false, timeoutText(timeout)});
        releaseIfDone();
    }

    void answer(const CredentialStore::WriteResult& result) {
        answered = true;
        deadline.stop();
        CredentialStore::WriteCallback callback = std::move(done);
        done = nullptr;
        callback(result);
    }

    void releaseIfDone() {
        if (answered && chainDone)
            deleteLater();
    }

    std::chrono::milliseconds timeout;
    CredentialStore::WriteCallback done;
    GRef<GCancellable> cancellable;
    std::shared_ptr<WriteOutcome> outcome;
    QTimer deadline;
    bool answered = false;
    bool chainDone = false;
};

} // namespace

void SecretServiceStore::readItemAsync(const QString& account, ReadCallback done) {
    // A read that may unlock always has a result.
    startRead(account, true,
              [done = std::move(done)](const std::optional<ReadResult>& result) { done(*result); });
}

void SecretServiceStore::readItemAsyncWithoutPrompt(const QString& account,
                                                    QuietReadCallback done) {
    startRead(account, false, std::move(done));
}

void SecretServiceStore::startRead(const QString& account, bool mayUnlock, QuietReadCallback done) {
    if (!lib().failure.isEmpty()) {
        done(ReadResult{Status::unavailable, {}, unavailableText()});
        return;
    }
    // Frees itself once answered and its chain has ended.
    (new AsyncRead(account.toUtf8(), timeout, mayUnlock, std::move(done)))->start();
}

void SecretServiceStore::writeItemAsync(const QString& account, const QString& secret,
                                        WriteCallback done) {
    if (!lib().failure.isEmpty()) {
        done({false, unavailableText()});
        return;
    }
    // Frees itself once answered and its chain has ended.
    (new AsyncWrite(timeout, std::move(done)))->start(account, secret);
}

void SecretServiceStore::deliverArrivedReads() {
    AsyncRead::deliverArrived();
}

CredentialStore::WriteResult SecretServiceStore::writeItem(const QString& account,
                                                           const QString& secret) {
    return writeFor(account, secret, timeout);
}

CredentialStore::WriteResult SecretServiceStore::writeItemWithin(const QString& account,
                                                                 const QString& secret,
                                                                 std::chrono::milliseconds limit) {
    return writeFor(account, secret, std::min(limit, timeout));
}

CredentialStore::WriteResult SecretServiceStore::writeFor(const QString& account,
                                                          const QString& secret,
                                                          std::chrono::milliseconds timeout) {
    if (!lib().failure.isEmpty())
        return {false, unavailableText()};
    Operation op(timeout, ending);
    Items found = findItems(op, timeout, false, account.toUtf8());
    if (!found.error.isEmpty())
        return {false, found.error};

    if (secret.isEmpty()) {
        for (const auto& item : found.unlocked) {
            const QString error = deleteItem(op, timeout, item.get());
            if (!error.isEmpty())
                return {false, error};
        }
        if (found.locked > 0)
            return {false, QStringLiteral("the keyring is locked and was not unlocked, so the key "
                                          "could not be removed.")};
        return {true, {}};
    }

    if (found.unlocked.empty() && found.locked > 0)
        return {false, QStringLiteral("the keyring is locked and was not unlocked.")};

    const QByteArray utf8 = secret.toUtf8();
    std::unique_ptr<SecretValue, SecretValueUnref> value(
        lib().secret_value_new(utf8.constData(), utf8.size(), "text/plain"));
    GError* raw = nullptr;
    if (!found.unlocked.empty()) {
        // Replace the secret in place: the item keeps its label and
        // collection, whoever created it; any duplicates go.
        SecretItem* target = found.unlocked.front().get();
        GRef<GAsyncResult> result =
            op.run(Prompting::never, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                lib().secret_item_set_secret(target, value.get(), c, cb, d);
            });
        if (!result)
            return {false, describe(nullptr, op, timeout)};
        const gboolean ok = lib().secret_item_set_secret_finish(target, result.get(), &raw);
        ErrorPtr error(raw);
        if (!ok)
            return {false, describe(error.get(), op, timeout)};
        for (size_t i = 1; i < found.unlocked.size(); ++i)
            deleteItem(op, timeout, found.unlocked[i].get());
        return {true, {}};
    }

    std::unique_ptr<GHashTable, HashTableUnref> attributes(keyAttributes(account.toUtf8()));
    const QByteArray label = itemLabel(account);
    // Storing may unlock the default keyring or create one: both prompt.
    GRef<GAsyncResult> result =
        op.run(Prompting::maybe, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            lib().secret_service_store(found.service.get(), apiKeySchema(), attributes.get(),
                                       SECRET_COLLECTION_DEFAULT, label.constData(), value.get(), c,
                                       cb, d);
        });
    if (!result)
        return {false, describe(nullptr, op, timeout)};
    const gboolean ok = lib().secret_service_store_finish(found.service.get(), result.get(), &raw);
    ErrorPtr error(raw);
    if (!ok)
        return {false, describe(error.get(), op, timeout)};
    return {true, {}};
}
