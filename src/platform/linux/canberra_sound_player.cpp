#include "platform/linux/canberra_sound_player.h"

#include "core/log.h"

#include <QMetaObject>
#include <QMutex>
#include <QSet>
#include <QThread>

#include <canberra.h>
#include <dlfcn.h>

#include <atomic>
#include <type_traits>

namespace {

// libcanberra and the codecs and caches it pulls in are loaded with the first
// sound, on the sound thread: a program that starts with sounds off, or sits
// idle, never maps them, and start-up does not wait for their relocation.
struct Canberra {
    decltype(&ca_context_create) create = nullptr;
    decltype(&ca_context_change_props) changeProps = nullptr;
    decltype(&ca_context_open) open = nullptr;
    decltype(&ca_context_play) play = nullptr;
    decltype(&ca_context_destroy) destroy = nullptr;
    decltype(&ca_strerror) strerror = nullptr;

    // Empty when loaded, else why not.
    QString load() {
        void* library = dlopen("libcanberra.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return QString::fromLocal8Bit(dlerror());
        const auto symbol = [library](auto& function, const char* name) {
            function =
                reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
            return function != nullptr;
        };
        if (symbol(create, "ca_context_create") && symbol(changeProps, "ca_context_change_props") &&
            symbol(open, "ca_context_open") && symbol(play, "ca_context_play") &&
            symbol(destroy, "ca_context_destroy") && symbol(strerror, "ca_strerror"))
            return {};
        return QStringLiteral("libcanberra.so.0 lacks a function it should have");
    }
};

} // namespace

struct CanberraSoundPlayer::Private {
    QMutex startMutex;
    QThread thread;
    QObject* worker = nullptr; // lives on `thread`

    // Used only on `thread`.
    Canberra ca;
    bool loaded = false;
    ca_context* context = nullptr;
    bool unavailable = false;
    QSet<QByteArray> missing;

    std::atomic<bool> reported{false};

    void start() {
        QMutexLocker lock(&startMutex);
        if (worker)
            return;
        thread.setObjectName(QStringLiteral("nuvrel-sounds"));
        worker = new QObject;
        worker->moveToThread(&thread);
        thread.start();
    }

    void reportOnce(const QString& name, const QString& why) {
        if (reported.exchange(true))
            return;
        nuvrel::logLine(QStringLiteral("Sound \"%1\" not played: %2").arg(name, why));
    }
    void reportOnce(const QString& name, int error) {
        reportOnce(name, QString::fromUtf8(ca.strerror(error)));
    }

    bool open(const QString& name) {
        if (context)
            return true;
        if (!loaded) {
            if (const QString error = ca.load(); !error.isEmpty()) {
                reportOnce(name, error);
                unavailable = true;
                return false;
            }
            loaded = true;
        }
        int result = ca.create(&context);
        if (result == CA_SUCCESS) {
            ca.changeProps(context, CA_PROP_APPLICATION_NAME, "Nuvrel", CA_PROP_APPLICATION_ID,
                           "nuvrel", CA_PROP_APPLICATION_ICON_NAME, "nuvrel", nullptr);
            result = ca.open(context);
        }
        if (result != CA_SUCCESS) {
            reportOnce(name, result);
            close();
            unavailable = true;
            return false;
        }
        return true;
    }

    void close() {
        if (context)
            ca.destroy(context);
        context = nullptr;
    }

    void playOnThread(const QString& name, const QByteArray& event) {
        // What failed once is not tried again: each attempt without a sound
        // device has the sound library write a screenful to stderr.
        if (unavailable || missing.contains(event) || !open(name))
            return;
        const int result = ca.play(context, 0, CA_PROP_EVENT_ID, event.constData(),
                                   CA_PROP_CANBERRA_CACHE_CONTROL, "permanent", nullptr);
        if (result == CA_SUCCESS)
            return;
        reportOnce(name, result);
        if (result == CA_ERROR_NOTFOUND)
            missing.insert(event);
        else
            close(); // perhaps a lost connection: start afresh with the next sound
    }
};

CanberraSoundPlayer::CanberraSoundPlayer() : d(std::make_unique<Private>()) {}

CanberraSoundPlayer::~CanberraSoundPlayer() {
    if (!d->worker)
        return;
    // Queued behind every sound asked for, so each is handed to the sound
    // system before the context goes.
    Private* p = d.get();
    QMetaObject::invokeMethod(
        d->worker,
        [p] {
            p->close();
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    d->thread.wait();
    delete d->worker;
}

QString CanberraSoundPlayer::eventId(const QString& name) {
    if (name == QLatin1String("Tink"))
        return QStringLiteral("message");
    if (name == QLatin1String("Ping"))
        return QStringLiteral("complete");
    return {};
}

void CanberraSoundPlayer::play(const QString& name) {
    const QString event = eventId(name);
    if (event.isEmpty())
        return;
    d->start();
    Private* p = d.get();
    QMetaObject::invokeMethod(
        d->worker, [p, name, id = event.toUtf8()] { p->playOnThread(name, id); },
        Qt::QueuedConnection);
}
