// The Wayland clipboard backend on a real headless compositor (see
// scripts/test-wayland.sh), with a native Qt window focused and wl-copy and
// wl-paste as the other programs.

#include "fakes/log_capture.h"
#include "platform/linux/wayland_pasteboard.h"
#include "wayland_support.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace wayland_support;

// Runs one WaylandPasteboard connection against separate processes that own or read the same
// clipboard, and checks its change counts, contents, limits and snapshots. Each test gets its own
// connection from init(), while the focused window and the log capture last for the whole run. A
// typical test notes changeCount(), lets another process copy, waits until the count has risen by
// one and only then reads. That wait ties the reads to the new copy, since the compositor
// announces it some time after the copying process starts.
class TestWaylandPasteboard : public QObject {
    Q_OBJECT

    std::unique_ptr<WaylandPasteboard> pasteboard;
    std::unique_ptr<QProcess> window;
    std::unique_ptr<QProcess> owner;
    QStringList log;
    // Works on log, so it is declared after it: members are destroyed in reverse order, and the
    // capture goes first even if cleanupTestCase() has not reset it.
    std::optional<LogCapture> capture;

private Q_SLOTS:
    // A failure here keeps every test from running, so a missing compositor shows up as one clear
    // message instead of a failure in each test.
    void initTestCase() {
        QVERIFY2(!qEnvironmentVariable("WAYLAND_DISPLAY").isEmpty(),
                 "run under scripts/test-wayland.sh");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Forces a native Wayland window; with DISPLAY set in the environment, Qt could otherwise
        // come up as an X11 client.
        environment.insert("QT_QPA_PLATFORM", "wayland");
        window = startHelper(WAYLAND_CLIENT_HELPER, "window", "shown", environment);
        QVERIFY(window);
        capture.emplace(log);
    }
    // Connecting anew drops the limits that a test set with setLimits() and whatever it wrote. The
    // log is cleared after connecting, so messages from the connection itself cannot satisfy a
    // test's log check.
    void init() {
        QString whyNot;
        pasteboard = WaylandPasteboard::connectTo({}, &whyNot);
        QVERIFY2(pasteboard, qPrintable(whyNot));
        log.clear();
    }
    // Qt Test calls this after a failed test as well, so a process started by it does not stay on
    // as clipboard owner. Tests that start no owner, such as theProtocolIsTheBestOffered(), pass
    // through here too.
    void cleanup() {
        pasteboard.reset();
        end(owner);
    }
    void cleanupTestCase() {
        capture.reset();
        end(window);
    }

    void theProtocolIsTheBestOffered() {
        // Sway 1.7 and KWin 5.27 offer wlroots' protocol at version 2.
        QCOMPARE(pasteboard->protocolName(), "zwlr_data_control_manager_v1");
        QCOMPARE(pasteboard->protocolVersion(), 2u);
        QVERIFY(pasteboard->hasPrimarySelection());
    }

    void readsWhatAnotherProgramCopied_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("type");
        // An empty optional marks a copy that offers no text: offersString() must then be false
        // and string() empty.
        QTest::addColumn<std::optional<QString>>("text");
        const QByteArray greeting = "Grüße aus Köln 👋\nline two";
        QTest::newRow("UTF-8 text") << greeting << "text/plain;charset=utf-8"
                                    << std::optional<QString>(QString::fromUtf8(greeting));
        QTest::newRow("an X11 program's type")
            << greeting << "UTF8_STRING" << std::optional<QString>(QString::fromUtf8(greeting));
        QTest::newRow("plain text")
            << QByteArray("plain") << "text/plain" << std::optional<QString>("plain");
        QTest::newRow("an image only")
            << QByteArray("\x89PNG\r\n\x1a\n", 8) << "image/png" << std::optional<QString>();
        // 1,048,576 bytes are far more than a Linux pipe holds by default (64 KiB), so the text
        // arrives whole only if the reader keeps draining the pipe until its end.
        const QByteArray megabyte(1024 * 1024, 'x');
        QTest::newRow("1 MB") << megabyte << "text/plain;charset=utf-8"
                              << std::optional<QString>(QString::fromLatin1(megabyte));
    }
    void readsWhatAnotherProgramCopied() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, type);
        QFETCH(std::optional<QString>, text);
        const qint64 before = pasteboard->changeCount();
        owner = copied(bytes, type);
        QVERIFY(owner);
        // Announced by the compositor, once.
        QTRY_COMPARE_WITH_TIMEOUT(pasteboard->changeCount(), before + 1, uiTimeout);
        // Answered from the offered types, so the image row must give false here before anything
        // is read.
        QCOMPARE(pasteboard->offersString(), text.has_value());
        QCOMPARE(pasteboard->string(), text);
        // The wait above stops at the first match. Checking again after the read catches a second
        // announcement of the same copy, or a read that counts as a change.
        QCOMPARE(pasteboard->changeCount(), before + 1);
    }

    void aTextOverTheCapIsNotRead() {
        // 4000 bytes against a cap of 1000 make size the reason for the refusal; five seconds
        // leave ample time for so little data.
        pasteboard->setLimits({.maxBytes = 1000, .timeoutMs = 5000});
        const qint64 before = pasteboard->changeCount();
        owner = copied(QByteArray(4000, 'y'), "text/plain;charset=utf-8");
        QTRY_COMPARE_WITH_TIMEOUT(pasteboard->changeCount(), before + 1, uiTimeout);
        // Over the cap there is no shortened text: the result is empty, not the first 1000 bytes.
        QCOMPARE(pasteboard->string(), std::optional<QString>());
        QVERIFY2(log.contains("Clipboard text not read: larger than 1000 bytes"),
                 qPrintable(log.join('\n')));
    }

    // Every program reads the answer, as often as it likes, until another
    // takes the clipboard; the write itself is counted once, and the
    // compositor's report of it is not a change.
    void writesAreServedUntilReplaced_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("short") << QStringLiteral("The answer ✅");
        QTest::newRow("1 MB, more than a pipe holds") << QString(1024 * 1024, QLatin1Char('z'));
    }
    void writesAreServedUntilReplaced() {
        QFETCH(QString, text);
        const qint64 before = pasteboard->changeCount();
        pasteboard->setString(text);
        // Compared without waiting, because setString() must raise the count before it returns and
        // not when the compositor reports back.
        QCOMPARE(pasteboard->changeCount(), before + 1);
        QCOMPARE(pasted(), std::optional<QByteArray>(text.toUtf8()));
        // The second paste shows that serving the text once does not use it up.
        QCOMPARE(pasted(), std::optional<QByteArray>(text.toUtf8()));
        QCOMPARE(pasteboard->string(), std::optional<QString>(text));
        QVERIFY(pasteboard->holdsWrite(text));
        QVERIFY(!pasteboard->holdsWrite(QStringLiteral("another text")));
        // Two pastes have gone through the compositor by now, so its report of the write has had
        // time to arrive. Counting that too would give before + 2.
        QCOMPARE(pasteboard->changeCount(), before + 1);

        owner = copied("newer copy");
        // One for the write and one for the other program's copy.
        QTRY_COMPARE_WITH_TIMEOUT(pasteboard->changeCount(), before + 2, uiTimeout);
        QCOMPARE(pasteboard->string(), std::optional<QString>("newer copy"));
        QCOMPARE(pasted(), std::optional<QByteArray>("newer copy"));
        // Once another program owns the clipboard, the earlier text no longer counts as held,
        // although this connection did write it.
        QVERIFY(!pasteboard->holdsWrite(text));
    }

    void anotherConnectionSeesTheWrite() {
        QString whyNot;
        auto other = WaylandPasteboard::connectTo({}, &whyNot);
        QVERIFY(other);
        // The reader's own count is the one to watch: it rises only when the compositor tells this
        // second connection about the first one's write.
        const qint64 before = other->changeCount();
        pasteboard->setString(QStringLiteral("from the first"));
        QTRY_COMPARE_WITH_TIMEOUT(other->changeCount(), before + 1, uiTimeout);
        QCOMPARE(other->string(), std::optional<QString>("from the first"));
    }

    // An owner that never writes costs the time limit, and the event loop
    // keeps running meanwhile.
    void anOwnerThatNeverWritesIsBounded() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const qint64 before = pasteboard->changeCount();
        owner = startHelper(WAYLAND_CLIENT_HELPER, "stalled-owner", "owner", environment);
        QVERIFY(owner);
        QTRY_COMPARE_WITH_TIMEOUT(pasteboard->changeCount(), before + 1, uiTimeout);
        // Set after the copy has been announced and before the read; the 300 ms reappear as "0.3
        // seconds" in the expected message.
        pasteboard->setLimits({.maxBytes = 1024, .timeoutMs = 300});
        int ticks = 0;
        QTimer ticker;
        // string() returns its result directly, so a tick can be counted during the call only if
        // it runs the event loop while it waits. At 10 ms intervals about 30 ticks fit into 300
        // ms, and one is enough.
        connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
        ticker.start(10);
        // The type is on offer even though its data never comes, so only the read can find out
        // that the owner is stalled.
        QVERIFY(pasteboard->offersString());
        QCOMPARE(pasteboard->string(), std::optional<QString>());
        QVERIFY(ticks > 0);
        QVERIFY2(log.contains("Clipboard text not read: its owner sent nothing in 0.3 seconds"),
                 qPrintable(log.join('\n')));
    }

    // A copy in several formats, as a password manager or a Qt program makes
    // it: the snapshot keeps each byte for byte, the mark included, and puts
    // it back as it was once its owner is gone.
    void aSnapshotKeepsEveryFormat() {
        QTemporaryDir folder;
        // The image's length is given because its bytes include zeros: without the 20, QByteArray
        // would stop at the first zero and keep only 8 bytes.
        const QList<std::pair<QString, QByteArray>> formats = {
            {"text/plain;charset=utf-8", "hunter2 ✓"},
            {"text/html", "<b>hunter2</b> ✓"},
            {"image/png", QByteArray("\x89PNG\r\n\x1a\n\0\xff\0\x01 binary\n", 20)},
            {"x-kde-passwordManagerHint", "secret"},
        };
        const qint64 before = pasteboard->changeCount();
        owner = copiedFormats(formats, folder.path());
        QVERIFY(owner);
        QTRY_COMPARE_WITH_TIMEOUT(pasteboard->changeCount(), before + 1, uiTimeout);
        QVERIFY(pasteboard->isMarkedSecret());

        std::optional<ClipboardSnapshot> taken;
        // The snapshot is delivered through the callback, possibly after the call has returned,
        // hence the wait before taken is used.
        pasteboard->takeSnapshot([&](const ClipboardSnapshot& s) { taken = s; });
        QTRY_VERIFY_WITH_TIMEOUT(taken.has_value(), uiTimeout);
        QVERIFY(taken->complete);
        QVERIFY(taken->isMarkedSecret());
        for (const auto& [type, bytes] : formats) {
            // find() gives a null pointer for a format that was not kept; checking it first ends
            // the test before the next line would dereference it.
            QVERIFY2(taken->find(type), qPrintable(type));
            QCOMPARE(taken->find(type)->bytes, bytes);
        }

        pasteboard->setString(QStringLiteral("the answer"));
        QTRY_COMPARE_WITH_TIMEOUT(pasted(), std::optional<QByteArray>("the answer"), uiTimeout);
        QVERIFY(!pasteboard->isMarkedSecret());
        // With the copying process gone, the pastes below can only be served from the bytes held
        // in taken.
        end(owner);
        pasteboard->setSnapshot(*taken);
        // A restored snapshot counts as this connection's own write and is recognised by its text.
        QVERIFY(pasteboard->holdsWrite(QStringLiteral("hunter2 ✓")));
        for (const auto& [type, bytes] : formats)
            QCOMPARE(pastedType(type), std::optional<QByteArray>(bytes));
        QCOMPARE(pasted(), std::optional<QByteArray>("hunter2 ✓"));

        // Its own copy comes from what it offers, mark and all.
        std::optional<ClipboardSnapshot> own;
        pasteboard->takeSnapshot([&](const ClipboardSnapshot& s) { own = s; });
        QTRY_VERIFY_WITH_TIMEOUT(own.has_value(), uiTimeout);
        QVERIFY(own->isMarkedSecret());
        QCOMPARE(own->find("image/png")->bytes, formats[2].second);
    }

    // A format past the snapshot's size is left out, and the snapshot says
    // it is incomplete; the rest is kept.
    void aSnapshotLeavesOutWhatIsTooLarge() {
        QTemporaryDir folder;
        // One byte past the limit by itself, so it cannot fit whichever format is read first.
        const QByteArray large(ClipboardSnapshot::sizeLimit + 1, 'x');
        const qint64 before = pasteboard->changeCount();
        owner = copiedFormats(
            {{"text/plain;charset=utf-8", "small text"}, {"application/octet-stream", large}},
            folder.path());
        QVERIFY(owner);
        QTRY_COMPARE_WITH_TIMEOUT(pasteboard->changeCount(), before + 1, uiTimeout);
        std::optional<ClipboardSnapshot> taken;
        pasteboard->takeSnapshot([&](const ClipboardSnapshot& s) { taken = s; });
        QTRY_VERIFY_WITH_TIMEOUT(taken.has_value(), uiTimeout);
        QVERIFY(!taken->complete);
        QVERIFY(!taken->find("application/octet-stream"));
        QCOMPARE(taken->text(), std::optional<QString>("small text"));
    }

    // An owner that never writes holds the snapshot up no longer than its
    // time limit, far below the text's, and the event loop keeps running.
    void aSnapshotOfAnOwnerThatNeverWritesIsBounded() {
        const qint64 before = pasteboard->changeCount();
        owner = startHelper(WAYLAND_CLIENT_HELPER, "stalled-owner", "owner",
                            QProcessEnvironment::systemEnvironment());
        QVERIFY(owner);
        QTRY_COMPARE_WITH_TIMEOUT(pasteboard->changeCount(), before + 1, uiTimeout);
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
        ticker.start(10);
        QElapsedTimer clock;
        clock.start();
        std::optional<ClipboardSnapshot> taken;
        pasteboard->takeSnapshot([&](const ClipboardSnapshot& s) { taken = s; });
        // takeSnapshot() must return before its callback has run, even though the owner will never
        // answer.
        QVERIFY(!taken);
        QTRY_VERIFY_WITH_TIMEOUT(taken.has_value(), uiTimeout);
        // The wait above shows only that the snapshot ended; the clock, started before the call,
        // holds it to less than four seconds.
        QVERIFY(clock.elapsed() < 4000);
        QVERIFY(!taken->complete);
        // The callback is still called when nothing could be read, with an empty snapshot marked
        // incomplete.
        QVERIFY(!taken->hasContent());
        QVERIFY(ticks > 0);
    }

    // Another program's selection is read, and a write is what the other
    // program sees; the clipboard stays as it was.
    void thePrimarySelection() {
        QString whyNot;
        auto other = WaylandPasteboard::connectTo({}, &whyNot);
        QVERIFY(other);
        Pasteboard& primary = pasteboard->primarySelection();
        const qint64 before = primary.changeCount();
        const qint64 clipboardBefore = pasteboard->changeCount();
        other->primarySelection().setString(QStringLiteral("selected words"));
        QTRY_COMPARE_WITH_TIMEOUT(primary.changeCount(), before + 1, uiTimeout);
        QCOMPARE(primary.string(), std::optional<QString>("selected words"));
        // The two selections are counted apart, so a change of the primary one must leave the
        // clipboard's count alone.
        QCOMPARE(pasteboard->changeCount(), clipboardBefore);

        primary.setString(QStringLiteral("replaced selection"));
        // One for the other connection's selection and one for this write, which is counted at
        // once.
        QCOMPARE(primary.changeCount(), before + 2);
        QTRY_COMPARE_WITH_TIMEOUT(other->primarySelection().string(),
                                  std::optional<QString>("replaced selection"), uiTimeout);
        QCOMPARE(pasteboard->changeCount(), clipboardBefore);
        // Checked again after the other connection has seen the write, so that the compositor's
        // report of it would show up here as a third change.
        QCOMPARE(primary.changeCount(), before + 2);
    }
};

// A QCoreApplication is enough: this process opens no window, and the focused one belongs to the
// helper.
QTEST_GUILESS_MAIN(TestWaylandPasteboard)
#include "test_wayland_pasteboard.moc"
