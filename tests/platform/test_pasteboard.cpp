/*
 * Checks how a ClipboardPasteboard's change count, text and secrecy mark follow writes to the
 * clipboard of this process. Writes come either through the pasteboard's own methods or straight
 * through QClipboard, which plays another program. All tests share that one clipboard, so each
 * builds its own pasteboard, and the counting tests compare with a count read just before the
 * write instead of a fixed number.
 */
#include "platform/linux/clipboard_pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QtTest>

// The count contract against the in-process clipboard; the X clipboard with
// other programs is covered by the desktop test.
class TestPasteboard : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void ownWriteCountsOnce_data() {
        QTest::addColumn<int>("extraReports"); // -1: Qt reports nothing
        QTest::newRow("reported once") << 0;
        QTest::newRow("reported twice") << 1;
        QTest::newRow("reported three times") << 2;
        QTest::newRow("not reported") << -1;
    }
    void ownWriteCountsOnce() {
        QFETCH(int, extraReports);
        ClipboardPasteboard pasteboard;
        QClipboard* clipboard = QGuiApplication::clipboard();
        const qint64 before = pasteboard.changeCount();
        // With signals blocked Qt can't announce the write, so the pasteboard has to count it
        // without hearing of it.
        if (extraReports < 0)
            clipboard->blockSignals(true);
        pasteboard.setString(QStringLiteral("rewritten"));
        // Unblocked in every row, because the repeated reports below are signals too and would be
        // swallowed otherwise.
        clipboard->blockSignals(false);
        // The extra reports arrive after setString has returned. For the value 2, two more signals
        // follow the write, and the count must still be only one above before.
        for (int i = 0; i < extraReports; ++i)
            Q_EMIT clipboard->changed(QClipboard::Clipboard);
        QCOMPARE(pasteboard.changeCount(), before + 1);
        QCOMPARE(pasteboard.string(), std::optional<QString>(QStringLiteral("rewritten")));
    }

    // Own and foreign writes alternate here, so the handling that folds repeated reports of an own
    // write into one must not swallow the foreign write that comes next. The count goes up by 1, 2
    // and 3 from before.
    void everyOtherChangeCounts() {
        ClipboardPasteboard pasteboard;
        QClipboard* clipboard = QGuiApplication::clipboard();
        pasteboard.setString(QStringLiteral("ours"));
        const qint64 before = pasteboard.changeCount();
        // Someone else (here a text field's Copy) writes.
        clipboard->setText(QStringLiteral("theirs"));
        QCOMPARE(pasteboard.changeCount(), before + 1);
        QCOMPARE(pasteboard.string(), std::optional<QString>(QStringLiteral("theirs")));
        clipboard->setText(QStringLiteral("theirs again"));
        QCOMPARE(pasteboard.changeCount(), before + 2);
        pasteboard.setString(QStringLiteral("ours again"));
        QCOMPARE(pasteboard.changeCount(), before + 3);
    }

    void selectionChangesDoNotCount() {
        ClipboardPasteboard pasteboard;
        const qint64 before = pasteboard.changeCount();
        // The signal carries the clipboard's mode. Selection is the X11 text selection, which
        // changes whenever text is marked, and it must not look like a copy.
        Q_EMIT QGuiApplication::clipboard()->changed(QClipboard::Selection);
        QCOMPARE(pasteboard.changeCount(), before);
    }

    void clearContents() {
        ClipboardPasteboard pasteboard;
        pasteboard.setString(QStringLiteral("x"));
        const qint64 before = pasteboard.changeCount();
        pasteboard.clearContents();
        QCOMPARE(pasteboard.changeCount(), before + 1);
        // A cleared clipboard gives no string at all, which differs from the empty string that
        // emptyTextIsText expects.
        QCOMPARE(pasteboard.string(), std::nullopt);
        pasteboard.setString(QStringLiteral("y"));
        QCOMPARE(pasteboard.changeCount(), before + 2);
    }

    void stringIsAbsentWithoutText_data() {
        QTest::addColumn<QString>("format");
        QTest::newRow("html only") << "text/html";
        QTest::newRow("image only") << "image/png";
        QTest::newRow("private") << "application/x-something";
    }
    void stringIsAbsentWithoutText() {
        QFETCH(QString, format);
        ClipboardPasteboard pasteboard;
        // setMimeData takes ownership of the object, so the test doesn't delete it.
        auto* data = new QMimeData;
        // The bytes are the same for each format, so the result depends on the format's name and
        // not on what the content looks like.
        data->setData(format, QByteArray("<b>x</b>"));
        const qint64 before = pasteboard.changeCount();
        QGuiApplication::clipboard()->setMimeData(data);
        QCOMPARE(pasteboard.changeCount(), before + 1);
        QCOMPARE(pasteboard.string(), std::nullopt);
    }

    void emptyTextIsText() {
        ClipboardPasteboard pasteboard;
        pasteboard.setString(QString());
        // The optional has to hold a value here. Qt compares a null and an empty QString as equal,
        // so either is accepted inside it.
        QCOMPARE(pasteboard.string(), std::optional<QString>(QString()));
    }

    // Told from the owner's list of formats, before any text comes over.
    void offeredTextIsTold_data() {
        QTest::addColumn<QString>("format"); // empty: the clipboard cleared
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("offered");
        QTest::newRow("text") << "text/plain" << QByteArray("x") << true;
        QTest::newRow("empty text") << "text/plain" << QByteArray() << true;
        QTest::newRow("UTF-8 text") << "text/plain;charset=utf-8" << QByteArray("\xC3\xA9") << true;
        QTest::newRow("html only") << "text/html" << QByteArray("<b>x</b>") << false;
        QTest::newRow("image only") << "image/png" << QByteArray("\x89PNG") << false;
        QTest::newRow("cleared") << QString() << QByteArray() << false;
    }
    void offeredTextIsTold() {
        QFETCH(QString, format);
        QFETCH(QByteArray, content);
        QFETCH(bool, offered);
        ClipboardPasteboard pasteboard;
        // An empty format name can't be offered as data, so this row empties the clipboard through
        // the pasteboard instead.
        if (format.isEmpty()) {
            pasteboard.clearContents();
        } else {
            auto* data = new QMimeData;
            // setData keeps the exact format name of the row, so plain text with a charset
            // parameter is tried as well as bare text/plain. The empty content of one row shows
            // that the offer counts, not the length of the text.
            data->setData(format, content);
            QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
        }
        QCOMPARE(pasteboard.offersString(), offered);
    }

    void passwordManagersMarkIsRead_data() {
        QTest::addColumn<QByteArray>("hint"); // empty: no hint at all
        QTest::addColumn<bool>("secret");
        QTest::newRow("no hint") << QByteArray() << false;
        QTest::newRow("secret") << QByteArray("secret") << true;
        // A line feed at the end is tolerated, but the next row shows that merely containing the
        // word isn't enough to match.
        QTest::newRow("secret with a line feed") << QByteArray("secret\n") << true;
        QTest::newRow("another hint") << QByteArray("notsecret") << false;
    }
    void passwordManagersMarkIsRead() {
        QFETCH(QByteArray, hint);
        QFETCH(bool, secret);
        ClipboardPasteboard pasteboard;
        auto* data = new QMimeData;
        data->setText(QStringLiteral("hunter2"));
        // Without a hint the format is left out altogether, so the first row tests a missing mark
        // and not an empty one.
        if (!hint.isEmpty())
            data->setData(QStringLiteral("x-kde-passwordManagerHint"), hint);
        QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
        QCOMPARE(pasteboard.isMarkedSecret(), secret);
        // The program's own write never carries the mark.
        pasteboard.setString(QStringLiteral("rewritten"));
        QVERIFY(!pasteboard.isMarkedSecret());
    }
};

// The clipboard belongs to QGuiApplication, so this test needs a main that creates a GUI
// application.
QTEST_MAIN(TestPasteboard)
#include "test_pasteboard.moc"
