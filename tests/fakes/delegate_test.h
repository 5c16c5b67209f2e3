#pragma once

// The fixture the in-process tests of the delegate share: a fresh delegate
// on fakes and a real preferences file for each test function, and the
// program's log where a test reads it. A test class derives from it and
// calls these from its own init() and cleanup().

#include "fakes/fake_desktop.h"
#include "fakes/log_capture.h"

#include <QObject>
#include <QStringList>
#include <QtTest>

#include <memory>
#include <optional>

class DelegateTest : public QObject {
protected:
    std::unique_ptr<FakeDesktop> fake;
    std::unique_ptr<AppDelegate> delegate;
    QStringList log;
    std::optional<LogCapture> capture;

    // False when the temporary folder for the preferences could not be made.
    [[nodiscard]] bool makeDelegate(const DesktopSwaps& swaps = {}) {
        fake = std::make_unique<FakeDesktop>();
        delegate = fake->makeDelegate(swaps);
        return fake->dir.isValid();
    }
    // The tray's item in place, as launch puts it first.
    void installStatusItem() {
        fake->statusItem.install();
        delegate->statusItem = &fake->statusItem;
    }
    void captureLog() {
        log.clear();
        capture.emplace(log);
    }
    // The log's sink goes first, so nothing logs into a list being torn
    // down; the delegate before the desktop it holds references into.
    void dropDelegate() {
        capture.reset();
        delegate.reset();
        fake.reset();
    }
    // Runs everything queued on the main thread so far.
    void flushMainQueue() {
        bool ran = false;
        fake->mainQueue.async([&ran] { ran = true; });
        QTRY_VERIFY(ran);
    }
};
