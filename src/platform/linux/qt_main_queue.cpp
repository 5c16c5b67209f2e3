/*
 * Posts one-off and delayed blocks to a context object that the constructor moves to the
 * application's thread; a repeating timer instead ticks on the thread that creates it.
 */
#include "platform/linux/qt_main_queue.h"

#include "core/delays.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

namespace {

class QtRepeatingTimer : public RepeatingTimer {
public:
    QtRepeatingTimer(double interval, std::function<void()> tick) {
        timer.setInterval(nuvrel::delayMilliseconds(interval, nuvrel::shortestRepeatMilliseconds));
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [t = std::move(tick)] { t(); });
        timer.start();
    }
    void invalidate() override { timer.stop(); }

private:
    // Destroying the handle stops the ticks too, so the caller must keep it.
    QTimer timer;
};

} // namespace

QtMainQueue::QtMainQueue() {
    // With no application object yet, the context stays on the constructing thread.
    if (QCoreApplication::instance())
        context.moveToThread(QCoreApplication::instance()->thread());
}

void QtMainQueue::async(std::function<void()> block) {
    // Queued even from the main thread, so the block never runs inside this call; blocks still
    // waiting are dropped with the context.
    QMetaObject::invokeMethod(&context, std::move(block), Qt::QueuedConnection);
}

void QtMainQueue::after(double seconds, std::function<void()> block) {
    QTimer::singleShot(nuvrel::delayMilliseconds(seconds), Qt::PreciseTimer, &context,
                       std::move(block));
}

std::unique_ptr<RepeatingTimer> QtMainQueue::repeating(double interval,
                                                       std::function<void()> tick) {
    return std::make_unique<QtRepeatingTimer>(interval, std::move(tick));
}
