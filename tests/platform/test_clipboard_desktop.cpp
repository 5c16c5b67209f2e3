/*
 * Runs the pasteboard against a live X server, with xclip as the other program that copies and
 * pastes. A foreign copy starts an xclip process that serves the selection, and the test waits for
 * the change count to move before it reads, since the news comes through the event loop. Own
 * writes are checked from outside, by letting another process paste them. The selection outlives a
 * single test, so cleanup() takes it back and ends the writers, and each test counts on a
 * pasteboard of its own.
 */
#include "fakes/desktop_support.h"
#include "platform/linux/clipboard_pasteboard.h"
#include "platform/linux/xcb_clipboard_reader.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <xcb/xcb.h>

#include <memory>
#include <vector>

// The change count against the X CLIPBOARD selection shared with another
// program (xclip).
class TestClipboardDesktop : public QObject {
    Q_OBJECT
    std::vector<std::unique_ptr<QProcess>> writers;

    // xclip owns the selection, serving `bytes` (as the one format `type`
    // when given), until someone else takes it.
    QProcess* copyElsewhere(const QByteArray& bytes, const QString& type = {}) {
        std::unique_ptr<QProcess> p = desktop_support::serveElsewhere(bytes, type);
        if (!p)
            return nullptr;
        // Kept because the copy lasts only as long as its process, and destroying a QProcess kills
        // it. The returned pointer stays valid until cleanup() clears the list; growing the vector
        // moves only the owning pointers.
        writers.push_back(std::move(p));
        return writers.back().get();
    }
    QProcess* copyElsewhere(const QString& text) { return copyElsewhere(text.toUtf8()); }

    QString pasteElsewhere(int* exitCode = nullptr) {
        return QString::fromUtf8(desktop_support::pasteElsewhere({}, exitCode));
    }
    // Stays in bytes, since decoding as UTF-8 would damage binary content.
    static QByteArray pasteBytesElsewhere(const QString& type) {
        return desktop_support::pasteElsewhere(type);
    }

    // Turns the callback into a plain result by running the event loop for up to 10 seconds. On a
    // timeout the caller gets a default snapshot without the expected formats.
    static ClipboardSnapshot snapshotOf(ClipboardPasteboard& pasteboard) {
        std::optional<ClipboardSnapshot> taken;
        pasteboard.takeSnapshot([&](const ClipboardSnapshot& s) { taken = s; });
        if (!QTest::qWaitFor([&] { return taken.has_value(); }, 10000))
            return {};
        return *taken;
    }

    static QByteArray randomBytes(qsizetype size) {
        QByteArray bytes(size, Qt::Uninitialized);
        // Seeded with the size, so the same size gives the same bytes in every run and a failure
        // can be repeated.
        QRandomGenerator gen(size);
        for (char& c : bytes)
            c = char(gen.generate() & 0xff);
        return bytes;
    }

private Q_SLOTS:
    void cleanup() {
        // Take the selection back before ending the writers: an owner that
        // goes away is a change, and would be counted by the next test.
        QGuiApplication::clipboard()->setText(QStringLiteral("end of test"));
        // Another process reading the new text proves that the X server has handed the selection
        // over before the writers are ended.
        QCOMPARE(pasteElsewhere(), QStringLiteral("end of test"));
        for (auto& p : writers) {
            // An xclip that lost the selection may have ended by itself already.
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
        writers.clear();
    }

    void anotherProgramsCopyCounts() {
        // With another platform plugin the clipboard would not be the X selection that xclip uses.
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        ClipboardPasteboard pasteboard;
        const qint64 start = pasteboard.changeCount();
        QVERIFY(copyElsewhere(QStringLiteral("first copy")));
        // The exact number matters: one foreign copy is one change, however many notices it
        // causes.
        QTRY_COMPARE(pasteboard.changeCount(), start + 1);
        QCOMPARE(pasteboard.string(), std::optional<QString>(QStringLiteral("first copy")));
        QVERIFY(copyElsewhere(QStringLiteral("second copy")));
        QTRY_COMPARE(pasteboard.changeCount(), start + 2);
        QCOMPARE(pasteboard.string(), std::optional<QString>(QStringLiteral("second copy")));
    }

    void ownWriteCountsOnce() {
        ClipboardPasteboard pasteboard;
        QProcess* xclip = copyElsewhere(QStringLiteral("copied elsewhere"));
        QVERIFY(xclip);
        // A new pasteboard counts from 0, so the foreign copy makes 1. The own writes below make 2
        // and 3, and the last foreign copy 4.
        QTRY_COMPARE(pasteboard.changeCount(), qint64(1));

        pasteboard.setString(QStringLiteral("rewritten ✓"));
        // Compared without waiting: an own write has to count before setString() returns.
        QCOMPARE(pasteboard.changeCount(), qint64(2));
        QCOMPARE(pasteElsewhere(), QStringLiteral("rewritten ✓"));
        // Every report about the write has arrived by the time xclip was
        // served: none of them counted again.
        QCOMPARE(pasteboard.changeCount(), qint64(2));
        QCOMPARE(pasteboard.string(), std::optional<QString>(QStringLiteral("rewritten ✓")));

        pasteboard.setString(QStringLiteral("again"));
        QCOMPARE(pasteElsewhere(), QStringLiteral("again"));
        QCOMPARE(pasteboard.changeCount(), qint64(3));

        QVERIFY(copyElsewhere(QStringLiteral("theirs")));
        QTRY_COMPARE(pasteboard.changeCount(), qint64(4));
    }

    // The own write is known as held until another program copies; where
    // the clipboard may miss copies it is also known as stale.
    void theOwnWriteIsKnownUntilReplaced_data() {
        QTest::addColumn<bool>("mayMissCopies");
        QTest::newRow("X11 session") << false;
        QTest::newRow("XWayland that may miss copies") << true;
    }
    void theOwnWriteIsKnownUntilReplaced() {
        QFETCH(bool, mayMissCopies);
        ClipboardPasteboard pasteboard;
        pasteboard.setMayMissCopies(mayMissCopies);
        pasteboard.setString(QStringLiteral("the answer"));
        QCOMPARE(pasteElsewhere(), QStringLiteral("the answer"));
        QVERIFY(pasteboard.holdsWrite(QStringLiteral("the answer")));
        QVERIFY(!pasteboard.holdsWrite(QStringLiteral("another text")));
        QCOMPARE(pasteboard.holdsStaleOwnWrite(), mayMissCopies);

        const qint64 before = pasteboard.changeCount();
        // The same text on purpose. Equal content is not enough for holdsWrite(); the copy must
        // still be the one this program made.
        QVERIFY(copyElsewhere(QStringLiteral("the answer")));
        QTRY_COMPARE(pasteboard.changeCount(), before + 1);
        QVERIFY(!pasteboard.holdsWrite(QStringLiteral("the answer")));
        QVERIFY(!pasteboard.holdsStaleOwnWrite());
    }

    void clearContents() {
        ClipboardPasteboard pasteboard;
        pasteboard.setString(QStringLiteral("to be cleared"));
        QCOMPARE(pasteElsewhere(), QStringLiteral("to be cleared"));
        const qint64 before = pasteboard.changeCount();
        pasteboard.clearContents();
        QCOMPARE(pasteboard.changeCount(), before + 1);
        // No text at all, which is not the same as an empty string.
        QCOMPARE(pasteboard.string(), std::nullopt);
        int exitCode = 0;
        QCOMPARE(pasteElsewhere(&exitCode), QString());
        // The pasted text alone could not tell an empty copy from a cleared clipboard; the exit
        // code can.
        QVERIFY(exitCode != 0);
        // The paste left time for reports about the clearing to arrive, and they must not count a
        // second time.
        QCOMPARE(pasteboard.changeCount(), before + 1);
        // The next copy elsewhere counts.
        QVERIFY(copyElsewhere(QStringLiteral("after clear")));
        QTRY_COMPARE(pasteboard.changeCount(), before + 2);
    }

    // What the owner answered is kept only until the event loop turns, even
    // when Qt reports no change (a server without XFIXES reports none).
    void anUnreportedChangeIsSeenOnceTheLoopTurns() {
        ClipboardPasteboard pasteboard;
        // Offers text/html alone, so the change is counted although there is no plain text to
        // read.
        auto html = std::make_unique<QProcess>();
        html->start(QStringLiteral("xclip"),
                    {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                     QStringLiteral("-in"), QStringLiteral("-quiet"), QStringLiteral("-t"),
                     QStringLiteral("text/html")});
        QVERIFY(html->waitForStarted(10000));
        html->write("<b>x</b>");
        // xclip reads to the end of its input before it takes the selection, so the channel has to
        // be closed.
        html->closeWriteChannel();
        writers.push_back(std::move(html));
        QTRY_COMPARE(pasteboard.changeCount(), qint64(1));
        QVERIFY(!pasteboard.offersString());
        QCOMPARE(pasteboard.string(), std::nullopt);

        QClipboard* clipboard = QGuiApplication::clipboard();
        // Stands in for a server that reports nothing: QClipboard emits no signal for the copy
        // that follows.
        clipboard->blockSignals(true);
        QVERIFY(copyElsewhere(QStringLiteral("plain now")));
        // The retries turn the event loop, which is what lets the kept answer go.
        QTRY_VERIFY(pasteboard.offersString());
        clipboard->blockSignals(false);
        QCOMPARE(pasteboard.string(), std::optional<QString>(QStringLiteral("plain now")));
        // The new text is readable, but without a report the count stays at 1.
        QCOMPARE(pasteboard.changeCount(), qint64(1));
    }

    // Another program's copy is kept and given back byte for byte, also a
    // large one that X hands over in pieces.
    void aSnapshotGivesBackAnotherProgramsCopy_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("small image") << "image/png" << randomBytes(2000);
        // 3145735 bytes. The odd size keeps pieces of an even length from fitting exactly, so the
        // last one is a partial one.
        QTest::newRow("image in pieces") << "image/png" << randomBytes(3 * 1024 * 1024 + 7);
        QTest::newRow("file list") << "text/uri-list" << QByteArray("file:///tmp/a%20b\r\n");
        // The length is given because the first byte is zero; without it the array would end there
        // and be empty.
        QTest::newRow("no text at all") << "application/x-private" << QByteArray("\0\1\2", 3);
    }
    void aSnapshotGivesBackAnotherProgramsCopy() {
        QFETCH(QString, type);
        QFETCH(QByteArray, bytes);
        ClipboardPasteboard pasteboard;
        QVERIFY(copyElsewhere(bytes, type));
        QTRY_COMPARE(pasteboard.changeCount(), qint64(1));
        const ClipboardSnapshot snapshot = snapshotOf(pasteboard);
        QVERIFY(snapshot.complete);
        QCOMPARE(snapshot.formats.size(), 1); // TARGETS is not content
        QCOMPARE(snapshot.formats[0].name, type);
        QVERIFY(snapshot.formats[0].bytes == bytes);

        // Puts something else on the clipboard first, so the bytes pasted below can only come from
        // the restored snapshot, not from the first xclip.
        pasteboard.setString(QStringLiteral("an answer"));
        QCOMPARE(pasteElsewhere(), QStringLiteral("an answer"));
        pasteboard.setSnapshot(snapshot);
        QVERIFY(pasteBytesElsewhere(type) == bytes);
        // Taken again, now from this program's own copy.
        QCOMPARE(snapshotOf(pasteboard).formats, snapshot.formats);
    }

    // Text, a password manager's mark, and what Qt offers of its own image.
    void aQtOwnersCopyIsKept() {
        ClipboardPasteboard pasteboard;
        auto* data = new QMimeData;
        data->setText(QStringLiteral("hunter2 ✓"));
        data->setData(QStringLiteral("x-kde-passwordManagerHint"), "secret");
        // The clipboard takes ownership of `data`, so it is not deleted here.
        QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
        const ClipboardSnapshot snapshot = snapshotOf(pasteboard);
        QVERIFY(snapshot.isMarkedSecret());
        QCOMPARE(snapshot.text(), std::optional<QString>(QStringLiteral("hunter2 ✓")));
        pasteboard.setString(QStringLiteral("answer"));
        pasteboard.setSnapshot(snapshot);
        QCOMPARE(pasteElsewhere(), QStringLiteral("hunter2 ✓"));
        // The mark has to return along with the text, or a restored password would look like an
        // ordinary copy.
        QCOMPARE(pasteBytesElsewhere(QStringLiteral("x-kde-passwordManagerHint")),
                 QByteArray("secret"));
    }

    // An owner that never answers holds up nobody: the snapshot comes back
    // incomplete within its limit, while the event loop kept running.
    void anOwnerThatNeverAnswers() {
        ClipboardPasteboard pasteboard;
        int screen = 0;
        // A second connection acts as another client. Nothing here reads its events, so requests
        // for the selection's content stay unanswered.
        xcb_connection_t* mute = xcb_connect(nullptr, &screen);
        QVERIFY(!xcb_connection_has_error(mute));
        const xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(mute)).data;
        const xcb_window_t window = xcb_generate_id(mute);
        // A selection needs a window as its owner. This one is never mapped and takes no drawing.
        xcb_create_window(mute, XCB_COPY_FROM_PARENT, window, root->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        // 9 is the length of the name, and 0 has the atom made if it does not exist yet. The reply
        // is allocated by xcb and freed by the caller.
        xcb_intern_atom_reply_t* clip =
            xcb_intern_atom_reply(mute, xcb_intern_atom(mute, 0, 9, "CLIPBOARD"), nullptr);
        xcb_set_selection_owner(mute, window, clip->atom, XCB_CURRENT_TIME);
        std::free(clip);
        // xcb buffers requests. Without the flush the server might not learn of the new owner, and
        // the wait below would run out.
        xcb_flush(mute);
        QTRY_COMPARE(pasteboard.changeCount(), qint64(1));

        std::optional<ClipboardSnapshot> taken;
        // Counts timer ticks during the wait. Had takeSnapshot() blocked until its limit, the
        // result would be there at once and this would still be 0.
        int turns = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&] { ++turns; });
        ticker.start(10);
        pasteboard.takeSnapshot([&](const ClipboardSnapshot& s) { taken = s; });
        QTRY_VERIFY_WITH_TIMEOUT(taken.has_value(), 10000);
        QVERIFY(!taken->complete);
        QVERIFY(taken->isEmpty());
        QVERIFY(turns > 0);
        // Closing the connection destroys its window, which leaves the selection without this
        // owner.
        xcb_disconnect(mute);
    }

    void formatsPastTheSizeAreLeftOut() {
        ClipboardPasteboard pasteboard;
        QVERIFY(copyElsewhere(randomBytes(5000), QStringLiteral("image/png")));
        QTRY_COMPARE(pasteboard.changeCount(), qint64(1));
        ClipboardSnapshot small;
        // The reader blocks while it waits for the owner, so it gets a thread of its own and the
        // test's event loop keeps turning. The limit of 4999 is one byte below the 5000 offered.
        // `small` is read only after the thread has finished, so it needs no lock.
        QThread* reader = QThread::create(
            [&] { small = nuvrel::x11::readClipboardSnapshot(std::chrono::seconds(5), 4999); });
        reader->start();
        QTRY_VERIFY(reader->isFinished());
        delete reader;
        // Content over the limit is dropped whole and marks the snapshot incomplete, instead of
        // coming back cut short.
        QVERIFY(!small.complete);
        QVERIFY(small.isEmpty());
    }
};

// Makes the application object before the first test runs; QGuiApplication::clipboard() depends on
// it.
QTEST_MAIN(TestClipboardDesktop)
#include "test_clipboard_desktop.moc"
