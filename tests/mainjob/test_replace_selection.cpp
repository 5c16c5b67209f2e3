/*
 * Drives the delegate's selection run from start to finish, with a mock service for the answer and
 * fakes for the keys, the clipboard and the notifications. One pass copies the selection with
 * Ctrl+C, sends the text to the service, puts the answer on the clipboard, sends a paste key and
 * then brings the earlier clipboard back. The fake key sender's callback plays the window, so
 * copying and pasting happen as the run sends its keys. Much of the run goes on in the event loop,
 * so tests start it and then wait for its results before looking at keys, clipboard and messages.
 */
#include "core/log.h"
#include "fakes/delegate_test.h"
#include "fakes/menu_lookup.h"
#include "mock_service.h"
#include "processing/replace_selection.h"

#include <QKeySequence>
#include <QtTest>

// The run on a selection, against a window played by the fake key sender:
// what the service is sent, the keys, the clipboard in every format, and
// what the user is told.
namespace {

const QString apiKey = QStringLiteral("sk-replace-test-0123456789");
const QString answer = QStringLiteral("The better sentence.");
const QString selected = QStringLiteral("the sentense");
// Compared as the whole notification body, so a change of wording in the product has to be
// repeated here.
const QString notPasted = QStringLiteral("Not pasted: press Ctrl+V to paste the answer.");
const QKeyCombination copyKey(Qt::ControlModifier, Qt::Key_C);
const QKeyCombination pasteKey(Qt::ControlModifier, Qt::Key_V);
// The fake window takes this as a paste just like Ctrl+V; which of the two was sent is checked
// through the list of sent keys.
const QKeyCombination terminalPasteKey(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_V);

// "Ctrl+C", "Ctrl+Shift+V": the keys as a list a failure can show.
QStringList keyTexts(const QList<QKeyCombination>& keys) {
    // PortableText gives the same spelling on each platform and in each language, so the results
    // can be compared with literals such as "Ctrl+Shift+V".
    QStringList texts;
    for (QKeyCombination key : keys)
        texts << QKeySequence(key).toString(QKeySequence::PortableText);
    return texts;
}

} // namespace

// Qt Test calls init() and cleanup() around each test function and each data row, so a row that
// moves the focus or refuses keys leaves nothing behind for the next.
class TestReplaceSelection : public DelegateTest {
    Q_OBJECT

    std::unique_ptr<MockLlmServer> server;
    // The user's clipboard before the shortcut: text with an image beside it.
    ClipboardSnapshot users;
    // What the window does: copy its selection on Ctrl+C (when it has one),
    // and take the answer on the paste key (when it takes pastes at all).
    std::optional<QString> selection;
    // Looked at when the paste key arrives. When false the key is still recorded as sent, but
    // nothing is taken and no fetch is reported.
    bool windowFetches = true;
    QList<QString> pastedIntoWindow;

private Q_SLOTS:
    // Leaves a delegate with the switch on, a window with a selection that accepts pastes, and a
    // clipboard holding text and an image. Tests then change the one condition they are about
    // before starting a run.
    void init() {
        server = startMockService();
        QVERIFY(server);
        server->setAnswerText(answer);
        QVERIFY(makeDelegate());
        fake->credentials.secret = apiKey;
        installStatusItem();
        delegate->setupMenu();
        delegate->setReplaceSelection(true);
        // Short bounds: the steps' order is what is tested here, not their
        // lengths.
        auto replacer = std::make_shared<ReplaceSelection>(fake->keys, fake->pasteboard);
        replacer->bounds.releaseLimit = std::chrono::milliseconds(150);
        // The retry has to come before copyLimit: with 40 ms against 100 ms there is time for the
        // second Ctrl+C that nothingSelectedProcessesTheClipboard expects.
        replacer->bounds.copyRetry = std::chrono::milliseconds(40);
        replacer->bounds.copyLimit = std::chrono::milliseconds(100);
        replacer->bounds.fetchLimit = std::chrono::milliseconds(200);
        replacer->bounds.fetchGrace = std::chrono::milliseconds(5);
        delegate->selectionReplacer = replacer;

        selection = selected;
        windowFetches = true;
        pastedIntoWindow.clear();
        // Reads selection and windowFetches at the time of the key, not now, so a test can still
        // change them after init().
        fake->keys.onSend = [this](QKeyCombination key) {
            if (key == copyKey && selection)
                fake->pasteboard.copyFromElsewhere(*selection);
            if ((key == pasteKey || key == terminalPasteKey) && windowFetches) {
                // The text is noted at the moment of the key, because the run may put the user's
                // clipboard back once the fetch is reported.
                pastedIntoWindow << fake->pasteboard.text.value_or(QString());
                // Queued, so the fetch is reported from the event loop after the send call has
                // returned, and not in the middle of it.
                QMetaObject::invokeMethod(
                    this, [this] { fake->pasteboard.fetchOffered(); }, Qt::QueuedConnection);
            }
        };
        // The length is given because the data has zero bytes in it; without it the array would
        // end at the first one. 8 bytes of signature, 4 of chunk length and 4 of "IHDR" make 16.
        const QByteArray png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
        fake->pasteboard.copyFromElsewhere(QStringLiteral("the user's own copy"), false,
                                           {{QStringLiteral("image/png"), png}});
        // Taken after the copy above, so it holds both formats. Tests compare formats with it
        // rather than text, which would miss a lost image.
        users = fake->pasteboard.contents();
        captureLog();
    }
    void cleanup() {
        // The reverse of the order in init(): the delegate goes while the server it was talking to
        // still exists.
        dropDelegate();
        server.reset();
    }

    void replacesTheSelection() {
        // With auto mode on, a clipboard change the delegate did not record as its own would show
        // up as "Text Captured" below.
        delegate->setAutoModeEnabled(true);
        delegate->processSelection();
        QTRY_COMPARE(pastedIntoWindow, QList<QString>{answer});
        // The paste is seen before the run is over, so the end of the run is awaited as well
        // before the clipboard is examined.
        QTRY_VERIFY(!delegate->isAutoProcessing);
        QCOMPARE(server->requests().size(), 1);
        // endsWith, because the message to the service may have instructions ahead of the text.
        QVERIFY(userMessage(server->requests()[0]).endsWith(selected));
        QCOMPARE(keyTexts(fake->keys.sent), (QStringList{"Ctrl+C", "Ctrl+V"}));
        // The user's clipboard is back, every format of it.
        QCOMPARE(fake->pasteboard.contents().formats, users.formats);
        QCOMPARE(fake->notifications.titles(), (QStringList{"Processing Text", "Text Enhanced"}));
        QCOMPARE(fake->notifications.requests.last().body, "Your selection was replaced.");
        // Nothing of this is announced as a copy of the user's.
        QCOMPARE(delegate->lastChangeCount, fake->pasteboard.count);
        // The count matches the last one seen, so this check finds no new copy to announce.
        delegate->checkClipboard();
        QCOMPARE(fake->notifications.titles().count("Text Captured"), 0);
        // Restore puts the answer on the clipboard, and back again.
        delegate->restorePreviousClipboard();
        QCOMPARE(fake->pasteboard.text, std::optional<QString>(answer));
        delegate->restorePreviousClipboard();
        QCOMPARE(fake->pasteboard.contents().formats, users.formats);
    }

    // Where the answer does not reach the window, it stays on the
    // clipboard, the user is told, and Restore has the user's clipboard.
    void anAnswerNotPastedStaysOnTheClipboard_data() {
        QTest::addColumn<QString>("obstacle");
        QTest::addColumn<QStringList>("keys");
        QTest::newRow("the window never fetches")
            << "never fetches" << QStringList{"Ctrl+C", "Ctrl+V"};
        // The two rows with Ctrl+C alone are stopped after the copy and before a paste key goes
        // out; in the first row the key is sent but has no effect.
        QTest::newRow("focus moved") << "focus moved" << QStringList{"Ctrl+C"};
        QTest::newRow("keys refused") << "keys refused" << QStringList{"Ctrl+C"};
    }
    void anAnswerNotPastedStaysOnTheClipboard() {
        QFETCH(QString, obstacle);
        QFETCH(QStringList, keys);
        windowFetches = obstacle != "never fetches";
        // The callback runs with the request pending, so Ctrl+C has already worked in the original
        // window and only the paste meets the obstacle.
        whileTheRequestWaits(*server, this, [&] {
            if (obstacle == "focus moved")
                fake->keys.window = {2, QStringLiteral("other Other")};
            if (obstacle == "keys refused")
                fake->keys.acceptKeys = false;
        });
        delegate->processSelection();
        // Both conditions are needed: the request count shows that the run got as far as the
        // service, the flag that it has finished.
        QTRY_VERIFY(server->requests().size() == 1 && !delegate->isAutoProcessing);
        QCOMPARE(keyTexts(fake->keys.sent), keys);
        QCOMPARE(fake->pasteboard.text, std::optional<QString>(answer));
        // The user's image must not stay beside the answer, or a later paste could pick the image
        // instead.
        QVERIFY(fake->pasteboard.otherFormats.isEmpty());
        QCOMPARE(fake->notifications.requests.last().body, notPasted);
        QCOMPARE(delegate->lastChangeCount, fake->pasteboard.count);
        delegate->restorePreviousClipboard();
        QCOMPARE(fake->pasteboard.contents().formats, users.formats);
    }

    // With nothing selected the clipboard is processed, as without the
    // switch, once the user's clipboard is back untouched.
    void nothingSelectedProcessesTheClipboard() {
        // The fake window now ignores Ctrl+C, so the run sees no clipboard change and falls back
        // when copyLimit has passed.
        selection.reset();
        delegate->processSelection();
        QTRY_VERIFY(server->requests().size() == 1 && !delegate->isAutoProcessing);
        QVERIFY(userMessage(server->requests()[0]).endsWith("the user's own copy"));
        // Ctrl+C once more after a while, then no paste key.
        QCOMPARE(keyTexts(fake->keys.sent), (QStringList{"Ctrl+C", "Ctrl+C"}));
        QCOMPARE(fake->pasteboard.text, std::optional<QString>(answer));
        delegate->restorePreviousClipboard();
        QCOMPARE(fake->pasteboard.contents().formats, users.formats);
    }

    // In a terminal Ctrl+C interrupts the running program, so the text comes from the primary
    // selection and the answer is pasted with Ctrl+Shift+V.
    void aTerminalGetsNoCtrlC() {
        fake->keys.window = {3, QStringLiteral("xterm XTerm")};
        fake->pasteboard.primary = QStringLiteral("ls -l");
        delegate->processSelection();
        QTRY_COMPARE(pastedIntoWindow, QList<QString>{answer});
        QVERIFY(userMessage(server->requests()[0]).endsWith("ls -l"));
        QCOMPARE(keyTexts(fake->keys.sent), QStringList{"Ctrl+Shift+V"});
        // Awaited, since the clipboard comes back some time after the paste seen above.
        QTRY_COMPARE(fake->pasteboard.contents().formats, users.formats);
    }

    void keysHeldTooLongStopCleanly() {
        // The keys never come up, so the run gives up at releaseLimit, before it has sent a key or
        // a request or touched the clipboard.
        fake->keys.keyDown = [] { return true; };
        delegate->processSelection();
        QTRY_VERIFY(!delegate->isAutoProcessing);
        QVERIFY(fake->keys.sent.isEmpty());
        QVERIFY(server->requests().isEmpty());
        QCOMPARE(fake->notifications.titles(), QStringList{"Keys Still Held"});
        QCOMPARE(fake->pasteboard.contents().formats, users.formats);
    }

    void keysLetGoInTimeStillWork() {
        int looks = 0;
        // Answers true for looks 1 to 4 and false from the fifth on. Those looks have to fit
        // within the 150 ms of releaseLimit.
        fake->keys.keyDown = [&looks] { return ++looks < 5; };
        delegate->processSelection();
        QTRY_COMPARE(pastedIntoWindow, QList<QString>{answer});
        QVERIFY(looks >= 5);
    }

    void aCopyMadeDuringTheRequestIsKept() {
        whileTheRequestWaits(*server, this, [&] {
            // A copy newer than the snapshot wins: the answer is still pasted, but afterwards this
            // text is on the clipboard and not the one from before the run.
            fake->pasteboard.copyFromElsewhere(QStringLiteral("copied meanwhile"));
        });
        delegate->processSelection();
        QTRY_COMPARE(pastedIntoWindow, QList<QString>{answer});
        QTRY_VERIFY(!delegate->isAutoProcessing);
        QCOMPARE(fake->pasteboard.text, std::optional<QString>("copied meanwhile"));
    }

    void cancelLeavesTheClipboardAsItWas_data() {
        QTest::addColumn<bool>("duringTheCopy");
        QTest::newRow("during the request") << false;
        QTest::newRow("while the copy is awaited") << true;
    }
    void cancelLeavesTheClipboardAsItWas() {
        QFETCH(bool, duringTheCopy);
        if (duringTheCopy) {
            selection.reset();
            // Cancels from inside the sending of Ctrl+C, so the run has to cope with being ended
            // while its own call is still on the stack.
            fake->keys.onSend = [this](QKeyCombination) { delegate->cancelRequest(); };
        } else {
            MockLlmServer::Reply hang;
            // The service gives no answer, so it is the cancel that ends the run.
            hang.mode = MockLlmServer::Mode::Hang;
            server->setDefaultReply(hang);
            whileTheRequestWaits(*server, this, [&] { delegate->cancelRequest(); });
        }
        delegate->processSelection();
        QTRY_VERIFY(!delegate->isAutoProcessing);
        QTRY_COMPARE(fake->notifications.titles().last(), "Request Cancelled");
        QCOMPARE(fake->pasteboard.contents().formats, users.formats);
        QVERIFY(!fake->keys.sent.contains(pasteKey));
        QCOMPARE(delegate->lastChangeCount, fake->pasteboard.count);
    }

    // The switch off, no way to send keys, or the menu's "Process
    // Clipboard": the clipboard, exactly as always.
    void theClipboardFlowStays_data() {
        QTest::addColumn<QString>("why");
        QTest::newRow("switch off") << "switch off";
        QTest::newRow("no keys on this desktop") << "no keys";
        QTest::newRow("menu item") << "menu";
    }
    void theClipboardFlowStays() {
        QFETCH(QString, why);
        // The other two rows leave the switch on from init(), and must still process the
        // clipboard.
        if (why == "switch off")
            delegate->setReplaceSelection(false);
        if (why == "no keys")
            fake->keys.refusal = QStringLiteral("no keys here");
        if (why == "menu")
            QVERIFY(fake->statusItem.choose("Process Clipboard (Not Set)"));
        else
            delegate->processSelection();
        QTRY_VERIFY(server->requests().size() == 1 && !delegate->isAutoProcessing);
        QVERIFY(fake->keys.sent.isEmpty());
        QVERIFY(userMessage(server->requests()[0]).endsWith("the user's own copy"));
        QCOMPARE(fake->pasteboard.text, std::optional<QString>(answer));
        QCOMPARE(fake->notifications.requests.last().body,
                 "Enhanced text is now on your clipboard. Use Ctrl+V to paste it.");
    }

    void theSwitchIsInTheMenu() {
        const MenuItem* item = findItem(fake->statusItem.menu(), "Replace the Selection");
        QVERIFY(item);
        QVERIFY(item->checkable);
        QVERIFY(fake->statusItem.choose("Replace the Selection"));
        QVERIFY(!delegate->replaceSelection());
        // Looked up afresh, because item belongs to the menu before the rebuild. The setting
        // changes at once, while the new menu may follow later.
        QTRY_VERIFY(!findItem(fake->statusItem.menu(), "Replace the Selection")->state);
        QVERIFY(fake->statusItem.choose("Replace the Selection"));
        QVERIFY(delegate->replaceSelection());
    }
};

// The class with Q_OBJECT is defined in this .cpp, so its moc code is included after it.
QTEST_MAIN(TestReplaceSelection)
#include "test_replace_selection.moc"
