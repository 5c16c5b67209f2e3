#include "platform/linux/qt_main_queue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

namespace {

class QtRepeatingTimer : public RepeatingTimer {
public:
    QtRepeatingTimer(double interval, std::function<void()> tick) {
        timer.setInterval(static_cast<int>(interval * 1000.0));
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [t = std::move(tick)] { t(); });
        timer.start();
    }
    void invalidate() override { timer.stop(); }

private:
    QTimer timer;
};

} // namespace

QtMainQueue::QtMainQueue() {
    if (QCoreApplication::instance())
        context.moveToThread(QCoreApplication::instance()->thread());
}

void QtMainQueue::async(std::function<void()> block) {
    QMetaObject::invokeMethod(&context, std::move(block), Qt::QueuedConnection);
}

void QtMainQueue::after(double seconds, std::function<void()> block) {
    QTimer::singleShot(static_cast<int>(seconds * 1000.0), Qt::PreciseTimer, &context,
                       std::move(block));
}

std::unique_ptr<RepeatingTimer> QtMainQueue::repeating(double interval,
                                                       std::function<void()> tick) {
    return std::make_unique<QtRepeatingTimer>(interval, std::move(tick));
}
