#pragma once

#include "desktop/main_queue.h"

#include <QObject>

// The main thread's event loop as a queue: queued invocations and QTimer.
class QtMainQueue : public MainQueue {
public:
    QtMainQueue();
    void async(std::function<void()> block) override;
    void after(double seconds, std::function<void()> block) override;
    std::unique_ptr<RepeatingTimer> repeating(double interval, std::function<void()> tick) override;

private:
    QObject context; // lives on the main thread; the target of every hop
};
