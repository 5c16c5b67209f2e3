#pragma once

#include <functional>
#include <memory>

// The main thread's queue and timers.
class RepeatingTimer {
public:
    virtual ~RepeatingTimer() = default;
    virtual void invalidate() = 0;
};

class MainQueue {
public:
    virtual ~MainQueue() = default;
    // Runs `block` on the main thread later; callable from any thread.
    virtual void async(std::function<void()> block) = 0;
    virtual void after(double seconds, std::function<void()> block) = 0;
    // First tick `interval` seconds from now. Stops when invalidated or destroyed.
    virtual std::unique_ptr<RepeatingTimer> repeating(double interval,
                                                      std::function<void()> tick) = 0;
};
