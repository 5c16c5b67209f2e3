#pragma once

// A main queue the test turns by hand: blocks wait until the test runs them and
// timers tick only when the test fires them, so order and counts are exact.

#include "desktop/main_queue.h"

#include <QList>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class ManualMainQueue : public MainQueue {
public:
    struct Timer {
        double interval = 0;
        std::function<void()> tick;
        bool live = true;
    };

    void async(std::function<void()> block) override {
        std::lock_guard lock(mutex);
        blocks.push_back(std::move(block));
    }
    void after(double seconds, std::function<void()> block) override {
        std::lock_guard lock(mutex);
        delayed.push_back({seconds, std::move(block)});
    }
    std::unique_ptr<RepeatingTimer> repeating(double interval,
                                              std::function<void()> tick) override {
        auto timer = std::make_shared<Timer>(Timer{interval, std::move(tick), true});
        timers.push_back(timer);
        return std::make_unique<Handle>(timer);
    }

    // Runs queued blocks, also those they queue, until none is left.
    int runPending() {
        int ran = 0;
        for (;;) {
            std::function<void()> block;
            {
                std::lock_guard lock(mutex);
                if (blocks.empty())
                    return ran;
                block = std::move(blocks.front());
                blocks.erase(blocks.begin());
            }
            block();
            ++ran;
        }
    }
    int pendingCount() {
        std::lock_guard lock(mutex);
        return static_cast<int>(blocks.size());
    }

    QList<std::shared_ptr<Timer>> liveTimers(double interval) const {
        QList<std::shared_ptr<Timer>> live;
        for (const auto& t : timers)
            if (t->live && t->interval == interval)
                live << t;
        return live;
    }
    // One tick of every live timer with this interval.
    void fire(double interval) {
        for (const auto& t : liveTimers(interval))
            if (t->live)
                t->tick();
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

    std::mutex mutex;
    std::vector<std::function<void()>> blocks;
    std::vector<std::pair<double, std::function<void()>>> delayed;
    std::vector<std::shared_ptr<Timer>> timers;
};
