#include "platform/linux/clipboard_pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QtTest>

#include <memory>
#include <vector>

// The change count against the X CLIPBOARD selection shared with another
// program (xclip).
class TestClipboardDesktop : public QObject {
    Q_OBJECT
    std::vector<std::unique_ptr<QProcess>> writers;

    // xclip owns the selection, serving `text`, until someone else takes it.
    QProcess* copyElsewhere(const QString& text) {
        auto p = std::make_unique<QProcess>();
        p->start(QStringLiteral("xclip"),
                 {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-in"),
                  QStringLiteral("-quiet")});
        if (!p->waitForStarted(10000))
            return nullptr;
        p->write(text.toUtf8());
        p->closeWriteChannel();
        writers.push_back(std::move(p));
        return writers.back().get();
    }

    // What another program reads from the clipboard. Runs the event loop
    // meanwhile: this process may be the owner that has to answer.
    QString pasteElsewhere(int* exitCode = nullptr) {
        QProcess p;
        p.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                          QStringLiteral("-out")});
        if (!p.waitForStarted(10000))
            return QStringLiteral("<xclip did not start>");
        if (!QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 10000))
            return QStringLiteral("<xclip hung>");
        if (exitCode)
            *exitCode = p.exitCode();
        return QString::fromUtf8(p.readAllStandardOutput());
    }

private Q_SLOTS:
    void cleanup() {
        // Take the selection back before ending the writers: an owner that
        // goes away is a change, and would be counted by the next test.
        QGuiApplication::clipboard()->setText(QStringLiteral("end of test"));
        QCOMPARE(pasteElsewhere(), QStringLiteral("end of test"));
        for (auto& p : writers) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
        writers.clear();
    }

    void anotherProgramsCopyCounts() {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        ClipboardPasteboard pasteboard;
        const qint64 start = pasteboard.changeCount();
        QVERIFY(copyElsewhere(QStringLiteral("first copy")));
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
        QTRY_COMPARE(pasteboard.changeCount(), qint64(1));

        pasteboard.setString(QStringLiteral("rewritten ✓"));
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
        QCOMPARE(pasteboard.string(), std::nullopt);
        int exitCode = 0;
        QCOMPARE(pasteElsewhere(&exitCode), QString());
        QVERIFY(exitCode != 0);
        QCOMPARE(pasteboard.changeCount(), before + 1);
        // The next copy elsewhere counts.
        QVERIFY(copyElsewhere(QStringLiteral("after clear")));
        QTRY_COMPARE(pasteboard.changeCount(), before + 2);
    }

    // What the owner answered is kept only until the event loop turns, even
    // when Qt reports no change (a server without XFIXES reports none).
    void anUnreportedChangeIsSeenOnceTheLoopTurns() {
        ClipboardPasteboard pasteboard;
        auto html = std::make_unique<QProcess>();
        html->start(QStringLiteral("xclip"),
                    {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                     QStringLiteral("-in"), QStringLiteral("-quiet"), QStringLiteral("-t"),
                     QStringLiteral("text/html")});
        QVERIFY(html->waitForStarted(10000));
        html->write("<b>x</b>");
        html->closeWriteChannel();
        writers.push_back(std::move(html));
        QTRY_COMPARE(pasteboard.changeCount(), qint64(1));
        QVERIFY(!pasteboard.offersString());
        QCOMPARE(pasteboard.string(), std::nullopt);

        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->blockSignals(true);
        QVERIFY(copyElsewhere(QStringLiteral("plain now")));
        QTRY_VERIFY(pasteboard.offersString());
        clipboard->blockSignals(false);
        QCOMPARE(pasteboard.string(), std::optional<QString>(QStringLiteral("plain now")));
        QCOMPARE(pasteboard.changeCount(), qint64(1));
    }
};

QTEST_MAIN(TestClipboardDesktop)
#include "test_clipboard_desktop.moc"
