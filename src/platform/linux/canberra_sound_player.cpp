#include "platform/linux/canberra_sound_player.h"

#include "core/log.h"

#include <QMetaObject>
#include <QMutex>
#include <QSet>
#include <QThread>

#include <canberra.h>

#include <atomic>

struct CanberraSoundPlayer::Private {
    QMutex startMutex;
    QThread thread;
    QObject* worker = nullptr; // lives on `thread`

    // Used only on `thread`.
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

    void reportOnce(const QString& name, int error) {
        if (reported.exchange(true))
            return;
        nuvrel::logLine(QStringLiteral("Sound \"%1\" not played: %2")
                            .arg(name, QString::fromUtf8(ca_strerror(error))));
    }

    bool open(const QString& name) {
        if (context)
            return true;
        int result = ca_context_create(&context);
        if (result == CA_SUCCESS) {
            ca_context_change_props(context, CA_PROP_APPLICATION_NAME, "Nuvrel",
                                    CA_PROP_APPLICATION_ID, "nuvrel", CA_PROP_APPLICATION_ICON_NAME,
                                    "nuvrel", nullptr);
            result = ca_context_open(context);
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
            ca_context_destroy(context);
        context = nullptr;
    }

    void playOnThread(const QString& name, const QByteArray& event) {
        // What failed once is not tried again: each attempt without a sound
        // device has the sound library write a screenful to stderr.
        if (unavailable || missing.contains(event) || !open(name))
            return;
        const int result = ca_context_play(context, 0, CA_PROP_EVENT_ID, event.constData(),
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
