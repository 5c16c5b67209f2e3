#pragma once

// A main queue the test turns by hand: delayed blocks wait until the test
// fires them and timers tick only when the test ticks them, so order and
// counts are exact and no test waits on the wall clock. Hops (`async`) are
// held for the test as well, unless a test with real widgets needs them to
// arrive through the event loop the way they do in the product.

#include "desktop/main_queue.h"

#include <QCoreApplication>
#include <QList>
#include <QMetaObject>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class ManualMainQueue : public MainQueue {
public:
    enum class Hops {
        held,            // until runPending()
        throughEventLoop // queued on the application's event loop
    };
    struct Delayed {
        double seconds;
        std::function<void()> block; // empty once fired
    };
    struct Timer {
        double interval = 0;
        std::function<void()> tick;
        bool live = true; // until invalidated or its handle is gone
    };

    // Every block ever scheduled with `after`, in order; firing one leaves its
    // place, so indices stay put.
    QList<Delayed> delayed;
    // Every timer ever made, in order.
    QList<std::shared_ptr<Timer>> timers;

    explicit ManualMainQueue(Hops hops = Hops::held) : hops(hops) {}

    // Callable from any thread, as the real queue is.
    void async(std::function<void()> block) override {
        if (hops == Hops::throughEventLoop) {
            QMetaObject::invokeMethod(qApp, std::move(block), Qt::QueuedConnection);
            return;
        }
        std::lock_guard lock(mutex);
        pending.push_back(std::move(block));
    }
    void after(double seconds, std::function<void()> block) override {
        std::lock_guard lock(mutex);
        delayed.append({seconds, std::move(block)});
    }
    std::unique_ptr<RepeatingTimer> repeating(double interval,
                                              std::function<void()> tick) override {
        auto timer = std::make_shared<Timer>(Timer{interval, std::move(tick), true});
        timers.append(timer);
        return std::make_unique<Handle>(timer);
    }

    // Runs held blocks, also those they queue, until none is left.
    int runPending() {
        int ran = 0;
        for (;;) {
            std::function<void()> block;
            {
                std::lock_guard lock(mutex);
                if (pending.empty())
                    return ran;
                block = std::move(pending.front());
                pending.pop_front();
            }
            block();
            ++ran;
        }
    }
    int pendingCount() {
        std::lock_guard lock(mutex);
        return static_cast<int>(pending.size());
    }

    // The delayed block `index` comes due (each only once).
    void fireDelayed(int index) {
        auto block = std::move(delayed[index].block);
        delayed[index].block = nullptr;
        if (block)
            block();
    }

    // One tick of the timer `index`, if it is still live.
    void tick(int index) {
        if (timers[index]->live)
            timers[index]->tick();
    }
    // One tick of every live timer with this interval.
    void fire(double interval) {
        for (const auto& t : liveTimers(interval))
            if (t->live)
                t->tick();
    }
    QList<std::shared_ptr<Timer>> liveTimers(double interval) const {
        QList<std::shared_ptr<Timer>> live;
        for (const auto& t : timers)
            if (t->live && t->interval == interval)
                live << t;
        return live;
    }
    int liveTimerCount() const {
        int n = 0;
        for (const auto& t : timers)
            n += t->live ? 1 : 0;
        return n;
    }

private:
    class Handle : public RepeatingTimer {
    public:
        explicit Handle(std::shared_ptr<Timer> t) : timer(std::move(t)) {}
        ~Handle() override { timer->live = false; }
        void invalidate() override { timer->live = false; }

    private:
        std::shared_ptr<Timer> timer;
    };

    const Hops hops;
    std::mutex mutex;
    std::deque<std::function<void()>> pending;
};
