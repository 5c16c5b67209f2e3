/*
 * Drives the delegate's clipboard polling step by step, with no real clock or desktop. A test
 * changes the fake pasteboard, calls tick() to fire the poll timer by hand, then runs the queue's
 * pending jobs, and checks the captured log lines, the posted notifications and lastChangeCount.
 * The two steps stay separate because a tick logs a change at once but only queues its
 * announcement, so a check for a missing announcement means nothing until runPending() has been
 * called. Most tests begin with watch(), which marks the existing clipboard content as seen.
 */
#include "core/log.h"
#include "fakes/fake_desktop.h"
#include "fakes/log_capture.h"
#include "fakes/manual_main_queue.h"

#include <QSettings>
#include <QtTest>

namespace {

constexpr double pollInterval = 0.25; // unlike every other interval of the delegate

// The tests compare these texts whole, so a change of wording in the delegate has to be made here
// as well.
const QString stopped = QStringLiteral("Clipboard monitoring stopped");
const QString started = QStringLiteral("Clipboard monitoring started");
const QString enabledTitle = QStringLiteral("Nuvrel Auto Mode Enabled");
const QString disabledTitle = QStringLiteral("Nuvrel Auto Mode Disabled");
const QString captured = QStringLiteral("Text Captured");

} // namespace

class TestClipboardWatcher : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeDesktop> fake;
    // The delegate gets this queue as a raw pointer, so the queue has to outlive it. Declaring it
    // before the delegate gives that order on destruction, and cleanup() keeps to it explicitly.
    std::unique_ptr<ManualMainQueue> queue;
    std::unique_ptr<AppDelegate> delegate;
    QStringList log;
    // Writes into log, so it is declared after it and released first.
    std::optional<LogCapture> capture;

    // Also used by autoModeOnAtLaunch() to build a second delegate over the same fakes. The
    // interval has to be set before monitoring starts, because liveTimers() and tick() find the
    // poll timer by that value alone.
    void makeDelegate() {
        delegate = fake->makeDelegate({.mainQueue = queue.get()});
        delegate->timing.pollInterval = pollInterval;
    }
    int liveTimers() const { return int(queue->liveTimers(pollInterval).size()); }
    // Fires the timer but runs no queued jobs. With no live poll timer there is nothing to fire,
    // which the tests for switching off rely on.
    void tick() { queue->fire(pollInterval); }
    // Filters by title, so that notices about auto mode itself or about a finished result don't
    // count as announcements of a copy.
    QStringList capturedBodies() const {
        QStringList bodies;
        for (const auto& r : fake->notifications.requests)
            if (r.title == captured)
                bodies << r.body;
        return bodies;
    }
    // Reads the preferences file through its own QSettings object instead of asking the delegate,
    // so it proves that the setting was stored. A missing key reads as false.
    bool storedAutoMode() const {
        return QSettings(fake->preferencesPath(), QSettings::IniFormat)
            .value("isAutoModeEnabled")
            .toBool();
    }
    // Auto mode on and watching, with the current clipboard already seen.
    void watch() {
        delegate->setAutoModeEnabled(true);
        // Without this the text copied in init() would count as a change on the first tick.
        // Starting the monitor doesn't update the count itself, as
        // startingLeavesTheLastCountAlone() checks.
        delegate->lastChangeCount = fake->pasteboard.count;
        delegate->startClipboardMonitoring();
        // Drops the "stopped" and "started" lines, so that tests can compare the log with exactly
        // what their ticks write.
        log.clear();
    }

private Q_SLOTS:
    void init() {
        fake = std::make_unique<FakeDesktop>();
        QVERIFY(fake->dir.isValid());
        queue = std::make_unique<ManualMainQueue>();
        makeDelegate();
        fake->statusItem.install();
        delegate->statusItem = &fake->statusItem;
        fake->pasteboard.copyFromElsewhere(QStringLiteral("there before"));
        // The list is a member and still holds the previous test's lines. It is emptied before the
        // new capture begins to fill it.
        log.clear();
        capture.emplace(log);
    }
    // Takes things down in reverse order of use: the capture before the list it fills, the
    // delegate before the queue and the fakes it was built on.
    void cleanup() {
        capture.reset();
        delegate.reset();
        queue.reset();
        fake.reset();
    }

    // Starting first stops whatever runs, and that is how a second start avoids a second timer. It
    // also explains the log: two starts give stopped, started, stopped, started, although no timer
    // ran before the first.
    void atMostOneTimer() {
        delegate->startClipboardMonitoring();
        QCOMPARE(liveTimers(), 1);
        delegate->startClipboardMonitoring();
        QCOMPARE(liveTimers(), 1);
        QCOMPARE(log, (QStringList{stopped, started, stopped, started}));

        delegate->stopClipboardMonitoring();
        QCOMPARE(liveTimers(), 0);
        QVERIFY(!delegate->clipboardMonitor);
        // Written even when no timer runs.
        delegate->stopClipboardMonitoring();
        QCOMPARE(log, (QStringList{stopped, started, stopped, started, stopped, stopped}));
    }

    void startingLeavesTheLastCountAlone() {
        delegate->lastChangeCount = 3;
        delegate->startClipboardMonitoring();
        QCOMPARE(delegate->lastChangeCount, qint64(3));
    }

    // An unchanged count must end the tick early. Five ticks leave the number of string reads as
    // it was, log nothing and queue nothing.
    void idleTicksReadOnlyTheCount() {
        watch();
        const int reads = fake->pasteboard.stringReads;
        for (int i = 0; i < 5; ++i)
            tick();
        QCOMPARE(fake->pasteboard.stringReads, reads);
        QVERIFY(log.isEmpty());
        QCOMPARE(queue->pendingCount(), 0);
    }

    // A copy has to differ in text, not just in count, to be announced. Here "hello", "hello" and
    // "hello again" are three copies but give two announcements.
    void sameTextAgainIsNotAnnouncedAgain() {
        watch();
        fake->pasteboard.copyFromElsewhere(QStringLiteral("hello"));
        tick();
        QCOMPARE(log, QStringList{"Clipboard changed: hello..."});
        // The announcement is queued, not posted inside the tick.
        QVERIFY(fake->notifications.requests.isEmpty());
        QCOMPARE(queue->runPending(), 1);
        fake->pasteboard.copyFromElsewhere(QStringLiteral("hello"));
        tick();
        queue->runPending();
        // A further tick shows that the repeated text isn't merely announced one poll later.
        tick();
        queue->runPending();
        // Another owner offering the same text is no new copy.
        QCOMPARE(capturedBodies(),
                 (QStringList{"Press the process shortcut to enhance this text."}));
        QCOMPARE(log, QStringList{"Clipboard changed: hello..."});
        fake->pasteboard.copyFromElsewhere(QStringLiteral("hello again"));
        tick();
        queue->runPending();
        QCOMPARE(capturedBodies().size(), 2);
        QCOMPARE(delegate->lastChangeCount, fake->pasteboard.count);
    }

    void theAnnouncementNamesTheShortcut_data() {
        QTest::addColumn<QString>("sequence");
        QTest::addColumn<QString>("body");
        QTest::newRow("none recorded") << ""
                                       << "Press the process shortcut to enhance this text.";
        QTest::newRow("recorded") << "Ctrl+Alt+P"
                                  << "Press Ctrl+Alt+P to enhance this text.";
    }
    void theAnnouncementNamesTheShortcut() {
        QFETCH(QString, sequence);
        QFETCH(QString, body);
        // An empty sequence leaves the shortcut unset, which selects the general wording.
        if (!sequence.isEmpty())
            fake->shortcuts.setShortcut(QStringLiteral("processText"), QKeySequence(sequence));
        watch();
        fake->pasteboard.copyFromElsewhere(QStringLiteral("copied"));
        tick();
        queue->runPending();
        QCOMPARE(capturedBodies(), QStringList{body});
    }

    // Characters are counted as the reader sees them, not as UTF-16 units. The family is three
    // emoji joined by two zero-width joiners: 8 units but one visible character. So 29 x's plus
    // the family make 30 characters in 37 units, and a cut at 30 units would split the first
    // emoji.
    void theLogShowsThirtyCharacters() {
        watch();
        const QString family = QStringLiteral("\U0001F469\u200D\U0001F469\u200D\U0001F467");
        fake->pasteboard.copyFromElsewhere(QString(29, u'x') + family +
                                           QStringLiteral(" and more"));
        tick();
        QCOMPARE(log, QStringList{"Clipboard changed: " + QString(29, u'x') + family + "..."});
    }

    void aPasswordIsNeitherLoggedNorAnnounced() {
        watch();
        // The flag sets this copy apart from the ordinary ones. The text alone would be logged and
        // announced like any other.
        fake->pasteboard.copyFromElsewhere(QStringLiteral("hunter2-correct-horse"), true);
        tick();
        queue->runPending();
        QCOMPARE(log, QStringList());
        QCOMPARE(capturedBodies(), QStringList());
        // The copy was seen, so the next ordinary copy is the one announced.
        QCOMPARE(delegate->lastChangeCount, fake->pasteboard.count);
        fake->pasteboard.copyFromElsewhere(QStringLiteral("an ordinary text"));
        tick();
        queue->runPending();
        QCOMPARE(log, QStringList{"Clipboard changed: an ordinary text..."});
        QCOMPARE(capturedBodies().size(), 1);
    }

    void excerptsStayOnOneLineAndHideKeys_data() {
        QTest::addColumn<QString>("copied");
        QTest::addColumn<QString>("line");
        const QString mark(QChar(0x23CE));
        // The CR LF pair becomes one mark, while the two separate line feeds become two.
        QTest::newRow("lines") << "Dear Ann,\n\nthanks\r\nBob"
                               << "Clipboard changed: Dear Ann," + mark + mark + "thanks" + mark +
                                      "Bob...";
        // The key is 44 characters long, more than an excerpt shows, yet the line has the whole
        // placeholder and no leading piece of the key.
        QTest::newRow("a key being copied") << "sk-proj-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789"
                                            << "Clipboard changed: [API_KEY]...";
    }
    void excerptsStayOnOneLineAndHideKeys() {
        QFETCH(QString, copied);
        QFETCH(QString, line);
        watch();
        fake->pasteboard.copyFromElsewhere(copied);
        tick();
        QCOMPARE(log, QStringList{line});
    }

    void imageThenText() {
        watch();
        // nullopt stands for a clipboard without text, such as an image. The count still advances,
        // so this content isn't looked at again on the next tick.
        fake->pasteboard.copyFromElsewhere(std::nullopt);
        tick();
        QCOMPARE(delegate->lastChangeCount, fake->pasteboard.count);
        fake->pasteboard.copyFromElsewhere(QString());
        tick();
        QVERIFY(log.isEmpty());
        // Zero jobs ran, so neither the image nor the empty string had queued an announcement.
        QCOMPARE(queue->runPending(), 0);

        fake->pasteboard.copyFromElsewhere(QStringLiteral("text after the image"));
        tick();
        queue->runPending();
        QCOMPARE(capturedBodies().size(), 1);
    }

    void aCopyDuringARunIsNeverAnnounced() {
        delegate->setPlayNotificationSounds(false);
        watch();
        // A run whose outcome (no key) waits in the queue: the run stays active.
        delegate->processClipboardText();
        QVERIFY(delegate->isAutoProcessing);

        fake->pasteboard.copyFromElsewhere(QStringLiteral("copied during the run"));
        tick();
        QVERIFY(log.contains("Clipboard changed: copied during the run..."));

        queue->runPending();
        QVERIFY(!delegate->isAutoProcessing);
        QCOMPARE(fake->alerts.shown.size(), 1);
        // The tick during the run already used up the change, so the copy doesn't surface late
        // once the run is over.
        tick();
        queue->runPending();
        QVERIFY(capturedBodies().isEmpty());
    }

    void theOwnWriteIsNotAnnounced() {
        watch();
        delegate->deliverProcessingResult(ProviderOutcome::success(QStringLiteral("the answer")),
                                          QStringLiteral("Process Clipboard"));
        queue->runPending();
        QCOMPARE(fake->pasteboard.text, std::optional<QString>("the answer"));
        // Drops what the delivery itself logged, so that the check below speaks for the tick
        // alone.
        log.clear();
        tick();
        queue->runPending();
        QVERIFY(log.isEmpty());
        QVERIFY(capturedBodies().isEmpty());

        // Nor the same text offered again by another owner; new text is.
        fake->pasteboard.copyFromElsewhere(QStringLiteral("the answer"));
        tick();
        queue->runPending();
        QVERIFY(capturedBodies().isEmpty());
        fake->pasteboard.copyFromElsewhere(QStringLiteral("a new copy"));
        tick();
        queue->runPending();
        QCOMPARE(capturedBodies().size(), 1);
    }

    // Switching on keeps the old count, so text copied while auto mode was off is announced on the
    // first tick. A launch with auto mode already on behaves differently, see
    // autoModeOnAtLaunch().
    void switchingOnAfterAChange() {
        delegate->lastChangeCount = fake->pasteboard.count;
        fake->pasteboard.copyFromElsewhere(QStringLiteral("copied while off"));

        delegate->toggleAutoMode();

        QVERIFY(storedAutoMode());
        QCOMPARE(liveTimers(), 1);
        QCOMPARE(fake->notifications.titles(), QStringList{enabledTitle});
        QCOMPARE(fake->notifications.requests[0].body,
                 "Nuvrel will now monitor your clipboard for text to process.");
        tick();
        queue->runPending();
        QCOMPARE(fake->notifications.titles(), (QStringList{enabledTitle, captured}));
    }

    void switchingOffAndOnAgain() {
        // A baseline, since the menu may have been set before. Each switch must then rebuild it
        // exactly once.
        const int builds = fake->statusItem.menuSets;
        delegate->toggleAutoMode();
        QVERIFY(storedAutoMode());
        QCOMPARE(fake->statusItem.menuSets, builds + 1);
        QVERIFY(fake->statusItem.tint.has_value()); // the idle icon is tinted in auto mode

        delegate->toggleAutoMode();
        QVERIFY(!storedAutoMode());
        QCOMPARE(liveTimers(), 0);
        QCOMPARE(fake->statusItem.menuSets, builds + 2);
        QVERIFY(!fake->statusItem.tint.has_value());
        QCOMPARE(fake->notifications.titles(), (QStringList{enabledTitle, disabledTitle}));
        QCOMPARE(fake->notifications.requests[1].body, "Clipboard monitoring has been turned off.");
        // The first two lines come from switching on, which stops before it starts, and the last
        // from switching off.
        QCOMPARE(log, (QStringList{stopped, started, stopped}));

        // Nothing is watched any more.
        fake->pasteboard.copyFromElsewhere(QStringLiteral("after"));
        tick();
        queue->runPending();
        QVERIFY(capturedBodies().isEmpty());
    }

    void withNotificationsOffPollingGoesOn() {
        delegate->setShowNotifications(false);
        watch();
        fake->pasteboard.copyFromElsewhere(QStringLiteral("quietly"));
        tick();
        queue->runPending();
        QCOMPARE(log, QStringList{"Clipboard changed: quietly..."});
        QVERIFY(fake->notifications.requests.isEmpty());
        QCOMPARE(delegate->lastChangeCount, fake->pasteboard.count);
    }

    void autoModeOnAtLaunch() {
        // The delegate from init() goes before the setting is written, so the new one finds auto
        // mode stored from the beginning, as after a restart.
        delegate.reset();
        QSettings(fake->preferencesPath(), QSettings::IniFormat)
            .setValue("isAutoModeEnabled", true);
        makeDelegate();
        // init() has already installed the old status item. The launch gets a fresh one.
        fake->statusItem = FakeStatusItem();
        fake->pasteboard.copyFromElsewhere(QStringLiteral("copied before launch"));

        delegate->applicationDidFinishLaunching();
        queue->runPending();

        QCOMPARE(liveTimers(), 1);
        // The launch takes over the current count, so text from before it stays unannounced.
        QCOMPARE(delegate->lastChangeCount, fake->pasteboard.count);
        QVERIFY(log.contains(started));
        log.clear();
        tick();
        queue->runPending();
        QVERIFY(log.isEmpty());
        QVERIFY(capturedBodies().isEmpty());

        fake->pasteboard.copyFromElsewhere(QStringLiteral("copied after launch"));
        tick();
        queue->runPending();
        QCOMPARE(capturedBodies().size(), 1);
    }

    void theShortcutSwitchesAutoMode() {
        fake->shortcuts.setShortcut(QStringLiteral("toggleMonitoring"), QKeySequence("Ctrl+Alt+M"));
        delegate->registerShortcuts();
        fake->shortcuts.release(QStringLiteral("toggleMonitoring"));
        // The handler only queues the action.
        QVERIFY(!storedAutoMode());
        queue->runPending();
        QVERIFY(storedAutoMode());
        QCOMPARE(liveTimers(), 1);
    }

    // An announcement can still be queued when the delegate is destroyed. The timer must end with
    // the delegate, and the leftover job must run without posting anything.
    void nothingKeepsTheDelegate() {
        watch();
        fake->pasteboard.copyFromElsewhere(QStringLiteral("late"));
        tick();
        QCOMPARE(queue->pendingCount(), 1);
        delegate.reset();
        QCOMPARE(liveTimers(), 0);
        queue->runPending();
        QVERIFY(fake->notifications.requests.isEmpty());
    }
};

// Generates main(). The .moc include is needed because the Q_OBJECT class is defined in a source
// file.
QTEST_MAIN(TestClipboardWatcher)
#include "test_clipboard_watcher.moc"
