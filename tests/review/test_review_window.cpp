// The review window against the real provider client and the mock service on
// 127.0.0.1, with the delegate on fakes and a real preferences file: the ways
// in, the keys, the instruction before and after an answer, the changes, the
// errors, Copy, and that closing leaves no trace.

#include "core/shortcut_names.h"
#include "fakes/delegate_test.h"
#include "fakes/menu_lookup.h"
#include "mock_service.h"
#include "processing/replace_selection.h"
#include "review/review_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextBrowser>
#include <QtTest>

#include <algorithm>

namespace {

const QString apiKey = QStringLiteral("sk-review-test-0123456789");
// This text is on the clipboard when each test starts, while the next one is what the played
// editor copies. They differ so that the end of a request's message tells which source was used.
const QString copied = QStringLiteral("the quick brown fox");
const QString selected = QStringLiteral("the sentense in the editor");
const QKeyCombination copyKey(Qt::ControlModifier, Qt::Key_C);
const QKeyCombination pasteKey(Qt::ControlModifier, Qt::Key_V);
// Where the user works, and the review window once it has the keyboard.
const KeySender::Window editor{7, QStringLiteral("editor Editor")};
// The fake key sender doesn't follow real Qt focus, so tests put this value in by hand once the
// review window is open.
const KeySender::Window reviewer{99, QStringLiteral("nuvrel Nuvrel")};

// A body without the member, or with one that isn't a boolean, reads as false.
bool asksForStream(const MockLlmServer::Request& request) {
    return QJsonDocument::fromJson(request.body).object().value("stream").toBool();
}

} // namespace

// Every test gets its own mock server and delegate. Requests run over real sockets in the event
// loop, so results are awaited with QTRY macros, and the window is reached through the delegate
// while QPointer copies watch it being destroyed.
class TestReviewWindow : public DelegateTest {
    Q_OBJECT

    std::unique_ptr<MockLlmServer> server;

    // Asks the delegate anew each time and is null while no window is open, so a test that closes
    // the window keeps its own QPointer beforehand.
    ReviewWindow* window() const { return delegate->openReviewWindow(); }

    // The key goes straight to the given widget, whichever one has the focus.
    void press(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(target, Qt::Key(key), modifiers);
    }

    // Opens the window by a run with the switch on and waits for the answer.
    void reviewedRun(const QString& answer) {
        // The answer has to be in place before the run starts, since the request may be served as
        // soon as the event loop turns.
        server->setAnswerText(answer);
        delegate->setReviewAnswers(true);
        delegate->processClipboardText();
        QVERIFY(window());
        QTRY_VERIFY(!window()->isRunning());
    }

    // "Replace the Selection" on, against an editor played by the fake key
    // sender: it copies its selection on Ctrl+C and takes what the
    // clipboard offers on Ctrl+V.
    QList<QString> pastedIntoEditor;
    // Must be called before the run it is meant for. It swaps in a replacer built on the same fake
    // keys and clipboard that the tests inspect, and puts the editor in front.
    void replaceOn() {
        delegate->setReplaceSelection(true);
        auto replacer = std::make_shared<ReplaceSelection>(fake->keys, fake->pasteboard);
        // Short bounds keep the tests that run into one, such as held keys or an editor that
        // copies nothing, to a fraction of a second.
        replacer->bounds.releaseLimit = std::chrono::milliseconds(150);
        replacer->bounds.copyLimit = std::chrono::milliseconds(100);
        replacer->bounds.fetchLimit = std::chrono::milliseconds(200);
        replacer->bounds.fetchGrace = std::chrono::milliseconds(5);
        replacer->bounds.focusLimit = std::chrono::milliseconds(150);
        delegate->selectionReplacer = replacer;
        pastedIntoEditor.clear();
        fake->keys.window = editor;
        fake->keys.onSend = [this](QKeyCombination key) {
            // A key reaches the editor only while it is in front. Once the review window has the
            // keyboard, a paste has no effect until the editor has been activated again.
            if (fake->keys.window != editor)
                return;
            if (key == copyKey)
                fake->pasteboard.copyFromElsewhere(selected);
            if (key == pasteKey) {
                // The text is noted at the moment of the paste, because the clipboard gets its
                // former content back soon after.
                pastedIntoEditor << fake->pasteboard.text.value_or(QString());
                // The fetch is queued so that it happens after the key call has returned, as
                // another program would read the clipboard in its own time.
                QMetaObject::invokeMethod(
                    this, [this] { fake->pasteboard.fetchOffered(); }, Qt::QueuedConnection);
            }
        };
    }
    // The window is open and has the keyboard.
    void reviewerHasTheKeyboard() {
        // With a selection involved the window opens only after the copy has been dealt with, so
        // this waits for it. Setting the fake focus earlier would make the editor ignore the copy
        // key.
        QTRY_VERIFY(window());
        fake->keys.window = reviewer;
    }

private Q_SLOTS:
    // The secret is in place before the delegate launches, and the clipboard is filled after the
    // launch, so each test begins with the copied text as a fresh copy from another program.
    void init() {
        server = startMockService();
        QVERIFY(server);
        QVERIFY(makeDelegate());
        fake->credentials.secret = apiKey;
        delegate->applicationDidFinishLaunching();
        fake->pasteboard.copyFromElsewhere(copied);
        captureLog();
    }
    // The delegate goes first, so that the server outlives any request still open to it.
    void cleanup() {
        dropDelegate();
        server.reset();
    }

    // The baseline for the rest: with the switch off the answer goes straight to the clipboard,
    // without a window, a stream or an entry among the recent answers.
    void switchOffRunsAsToday() {
        QVERIFY(!delegate->reviewAnswers());
        delegate->processClipboardText();
        QTRY_VERIFY(!delegate->isAutoProcessing);
        QVERIFY(!window());
        QCOMPARE(fake->pasteboard.text, std::optional<QString>("Mock answer"));
        QCOMPARE(server->requests().size(), 1);
        // The raw body is searched, so a member sent as false would fail too.
        QVERIFY(!server->requests().first().body.contains("stream"));
        QVERIFY(delegate->recentAnswers.isEmpty());
        QVERIFY(!findItem(fake->statusItem.menu(), "Recent Answers"));
    }

    // The flag separates the ways that send at once from those that open the window and wait for
    // Return in the field.
    void waysIn_data() {
        QTest::addColumn<QString>("way");
        QTest::addColumn<bool>("askFirst");
        QTest::newRow("run with the switch on") << "run" << false;
        QTest::newRow("menu item with the switch on") << "menu" << false;
        QTest::newRow("Ask Nuvrel shortcut") << "shortcut" << true;
        QTest::newRow("nuvrel --ask") << "ask" << true;
    }
    // Each way only has to bring up the window. From there all of them share the same checks, so
    // they must end in the same state.
    void waysIn() {
        QFETCH(QString, way);
        QFETCH(bool, askFirst);
        server->setAnswerText("A quick brown fox.");
        if (way == "run") {
            delegate->setReviewAnswers(true);
            delegate->processClipboardText();
        } else if (way == "menu") {
            const MenuItem* toggle = findItem(fake->statusItem.menu(), "Review Answers");
            QVERIFY(toggle);
            QVERIFY(toggle->checkable);
            delegate->performAction(*toggle);
            QVERIFY(delegate->reviewAnswers());
            // The menu item has to write the switch to the preferences as well as change the
            // running delegate.
            QCOMPARE(fake->preferences->value("reviewAnswers"), QVariant(true));
            delegate->performAction(
                *findItem(fake->statusItem.menu(), "Process Clipboard (Not Set)"));
        } else if (way == "shortcut") {
            QVERIFY(fake->shortcuts.handlers.contains(nuvrel::shortcutNames::askNuvrel));
            // Calling the registered handlers plays the key press. The window may open in a later
            // turn of the event loop, hence the wait here, which the other ways do without.
            for (const auto& handler : fake->shortcuts.handlers[nuvrel::shortcutNames::askNuvrel])
                handler();
            QTRY_VERIFY(window());
        } else {
            delegate->askNuvrel();
        }
        QVERIFY(window());
        QVERIFY(window()->isVisible());
        QVERIFY(window()->windowFlags() & Qt::WindowStaysOnTopHint);
        if (askFirst) {
            // Nothing is sent until the user asks; the field has the focus.
            QTRY_COMPARE(QApplication::focusWidget(), window()->instructionField());
            QCOMPARE(server->requests().size(), 0);
            QCOMPARE(window()->instructionField()->placeholderText(),
                     QStringLiteral("Describe a change\u2026"));
            press(window()->instructionField(), Qt::Key_Return); // empty: the prompt it is
        }
        QTRY_VERIFY(!window()->isRunning());
        QCOMPARE(window()->answerView()->toPlainText(), "A quick brown fox.");
        QCOMPARE(server->requests().size(), 1);
        QVERIFY(asksForStream(server->requests().first()));
        // The leading space shows that the copied text comes last, set off from the template's
        // words before it.
        QVERIFY(userMessage(server->requests().first()).endsWith(" " + copied));
        // Nothing on the clipboard until Copy.
        QCOMPARE(fake->pasteboard.text, std::optional<QString>(copied));
        QVERIFY(window()->copyButton()->isDefault());
        QCOMPARE(window()->closeButton()->text(), "Close");
        QVERIFY(window()->runLine()->text().contains("English"));
        QVERIFY(window()->runLine()->text().contains("gpt-4o"));
    }

    // The 27 characters come in nine chunks, 30 ms apart, which leaves time to look at the running
    // state after the first text appears. Copy must be disabled until the answer is complete, and
    // the close button reads "Cancel" for as long.
    void textGrowsWhileTheRequestRunsAndCopyWrites() {
        MockLlmServer::Reply slow;
        slow.chunkChars = 3;
        slow.chunkMs = 30;
        server->setDefaultReply(slow);
        server->setAnswerText("one two three four five six");
        delegate->setReviewAnswers(true);
        delegate->processClipboardText();
        QVERIFY(window());
        QTRY_VERIFY(!window()->answerView()->toPlainText().isEmpty());
        QVERIFY(window()->isRunning());
        QVERIFY(delegate->isAutoProcessing);
        QCOMPARE(window()->closeButton()->text(), "Cancel");
        QVERIFY(!window()->copyButton()->isEnabled());
        QVERIFY(findItem(fake->statusItem.menu(), "Cancel Request"));
        QTRY_VERIFY(!window()->isRunning());
        QCOMPARE(window()->answerView()->toPlainText(), "one two three four five six");
        QCOMPARE(fake->pasteboard.text, std::optional<QString>(copied));

        // The pointer turns null when the window is destroyed, which is how the end of the window
        // is seen below.
        QPointer<ReviewWindow> shown = window();
        press(window()->answerView(), Qt::Key_Return, Qt::ControlModifier);
        QCOMPARE(fake->pasteboard.text, std::optional<QString>("one two three four five six"));
        // The delegate has taken note of the change count of its own write, so the count alone
        // doesn't make the answer look like something newly copied by the user.
        QCOMPARE(delegate->lastChangeCount, fake->pasteboard.count);
        QTRY_VERIFY(!shown);
        // The text it replaced can be had back.
        delegate->restorePreviousClipboard();
        QCOMPARE(fake->pasteboard.text, std::optional<QString>(copied));
    }

    void escapeCancelsAndClosesWithoutATrace() {
        MockLlmServer::Reply stall;
        // One chunk of four characters and then silence: the view stays at "part" and the request
        // can't finish by itself.
        stall.chunkChars = 4;
        stall.stallAfterChunks = 1;
        server->setDefaultReply(stall);
        server->setAnswerText("partial answer that never ends");
        delegate->setReviewAnswers(true);
        // The count is compared as well as the text, since writing the same text back would leave
        // the text equal but raise the count.
        const qint64 count = fake->pasteboard.count;
        delegate->processClipboardText();
        QPointer<ReviewWindow> shown = window();
        QTRY_COMPARE(shown->answerView()->toPlainText(), "part");
        press(shown->answerView(), Qt::Key_Escape);
        // The window going away and the request ending are waited for separately, as neither
        // implies that the other has happened.
        QTRY_VERIFY(!shown);
        QTRY_VERIFY(!delegate->isAutoProcessing);
        QCOMPARE(fake->pasteboard.text, std::optional<QString>(copied));
        QCOMPARE(fake->pasteboard.count, count);
        // Nothing was replaced on the clipboard, so there must be nothing to restore either.
        QVERIFY(!delegate->previousClipboard);
        QVERIFY(delegate->recentAnswers.isEmpty());
        QVERIFY(!findItem(fake->statusItem.menu(), "Cancel Request"));
    }

    // Unlike Escape, cancelling from the menu leaves the window open with the reason in its error
    // line. The partial text stays out of reach of Copy.
    void cancelFromTheMenuEndsTheStream() {
        MockLlmServer::Reply stall;
        stall.chunkChars = 4;
        stall.stallAfterChunks = 1;
        server->setDefaultReply(stall);
        server->setAnswerText("partial answer");
        delegate->setReviewAnswers(true);
        delegate->processClipboardText();
        QTRY_COMPARE(window()->answerView()->toPlainText(), "part");
        delegate->performAction(*findItem(fake->statusItem.menu(), "Cancel Request"));
        QTRY_VERIFY(!window()->isRunning());
        QVERIFY(window()->errorLine()->isVisible());
        QCOMPARE(window()->errorLine()->text(), "Request cancelled");
        QVERIFY(!window()->copyButton()->isEnabled());
        QCOMPARE(fake->pasteboard.text, std::optional<QString>(copied));
    }

    void errorsShowInsideAndRetryWorks_data() {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("error");
        QTest::newRow("error mid-stream")
            << QJsonObject{{"errorAfterChunks", 1}} << "API Error: Overloaded";
        QTest::newRow("error status")
            << QJsonObject{{"status", 401}, {"body", "nope"}}
            << "API Error: Authentication failed: Please check your API key.";
    }
    void errorsShowInsideAndRetryWorks() {
        QFETCH(QJsonObject, reply);
        QFETCH(QString, error);
        // The broken reply is queued for one request; the retry then gets the default reply with
        // the text set on the next line.
        server->enqueueReply(*MockLlmServer::Reply::fromJson(reply));
        server->setAnswerText("fine now");
        delegate->setReviewAnswers(true);
        delegate->processClipboardText();
        QTRY_VERIFY(!window()->isRunning());
        QVERIFY(window()->isVisible());
        QCOMPARE(window()->errorLine()->text(), error);
        QVERIFY(window()->errorLine()->isVisible());
        QVERIFY(fake->alerts.shown.isEmpty()); // inside the window, not an alert
        QVERIFY(!window()->copyButton()->isEnabled());

        // The wait below works because the window counts as running by the time the key press
        // returns. Otherwise it would pass at once, and the request count would still be one.
        press(window()->answerView(), Qt::Key_R, Qt::ControlModifier);
        QTRY_VERIFY(!window()->isRunning());
        QCOMPARE(server->requests().size(), 2);
        // A retry repeats the request byte for byte, here with the same prompt and text.
        QCOMPARE(server->requests().at(1).body, server->requests().at(0).body);
        QCOMPARE(window()->answerView()->toPlainText(), "fine now");
        QVERIFY(!window()->errorLine()->isVisible());
        QCOMPARE(fake->pasteboard.text, std::optional<QString>(copied));
    }

    // The same field has two meanings. Before an answer its text replaces the prompt and works on
    // what was copied; afterwards it works on the answer shown, so "shorter" is sent with "first
    // answer" as its text.
    void instructionBeforeAndAfterAnAnswer() {
        server->setAnswerText("first answer");
        delegate->askNuvrel();
        QLineEdit* field = window()->instructionField();
        QTRY_COMPARE(QApplication::focusWidget(), field);
        QTest::keyClicks(field, "make it friendlier");
        press(field, Qt::Key_Return);
        // Sending empties the field, so the next instruction can be typed without clearing the old
        // one.
        QCOMPARE(field->text(), QString());
        QTRY_VERIFY(!window()->isRunning());
        // Before the first answer: the instruction stands in for the prompt,
        // on the copied text, in today's template.
        QCOMPARE(server->requests().size(), 1);
        const QString first = userMessage(server->requests().at(0));
        QVERIFY2(first.contains("make it friendlier"), qPrintable(first));
        // The saved prompt must be gone from the message, not merely joined by the instruction.
        QVERIFY(!first.contains(delegate->selectedPrompt()->text));
        QVERIFY(first.endsWith(" " + copied));
        QVERIFY(window()->runLine()->text().startsWith("One-off instruction"));

        server->setAnswerText("second answer");
        QTest::keyClicks(field, "shorter");
        press(field, Qt::Key_Return);
        QTRY_VERIFY(!window()->isRunning());
        // After it: the instruction works on that answer.
        const QString second = userMessage(server->requests().at(1));
        QVERIFY2(second.contains("shorter"), qPrintable(second));
        QVERIFY2(second.endsWith(" first answer"), qPrintable(second));
        QCOMPARE(window()->answerView()->toPlainText(), "second answer");
        QCOMPARE(fake->pasteboard.text, std::optional<QString>(copied));
    }

    void saveAsPromptFillsTheDialog() {
        delegate->askNuvrel();
        QTest::keyClicks(window()->instructionField(), "answer in two lines");
        QString offered;
        // The fake answers the dialog from inside the click below, so this has to be set first. It
        // reads the text the dialog was filled with, types a name and returns the code of the
        // first button.
        fake->alerts.answer = [&offered](ModalAlert& alert) {
            if (auto* text = alert.accessoryView()->findChild<QPlainTextEdit*>())
                offered = text->toPlainText();
            if (auto* name = alert.accessoryView()->findChild<QLineEdit*>())
                name->setText("Two lines");
            return int(ModalAlert::firstButtonReturn);
        };
        window()->saveAsPromptButton()->click();
        QCOMPARE(fake->alerts.shown.size(), 1);
        QCOMPARE(fake->alerts.shown.first().messageText, "Create New Prompt");
        QCOMPARE(offered, "answer in two lines");
        // The new prompt is looked for by name and text, as its place in the list doesn't matter
        // here.
        QVERIFY(
            std::any_of(delegate->prompts.cbegin(), delegate->prompts.cend(), [](const Prompt& p) {
                return p.name == "Two lines" && p.text == "answer in two lines";
            }));
    }

    // Going from "the quick brown fox" to "the slow brown fox jumps" removes "quick" and adds
    // "slow" and "jumps". The unchanged words must carry neither mark.
    void showChangesMarksAddedAndRemovedWords() {
        reviewedRun("the slow brown fox jumps");
        QTextBrowser* changes = window()->changesView();
        QVERIFY(!changes->isVisible());
        window()->showChangesToggle()->click();
        QVERIFY(changes->isVisible());
        QVERIFY(!window()->answerView()->isVisible());
        // Struck through and underlined, so it reads without colour too.
        QStringList struck;
        QStringList underlined;
        // A fragment is a run of text in one format, so walking the fragments of each block yields
        // the marked parts. They are trimmed because a neighbouring space may share the format.
        for (QTextBlock block = changes->document()->begin(); block.isValid(); block = block.next())
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextFragment f = it.fragment();
                if (f.charFormat().fontStrikeOut())
                    struck << f.text().trimmed();
                if (f.charFormat().fontUnderline())
                    underlined << f.text().trimmed();
            }
        QCOMPARE(struck, QStringList{"quick"});
        // The list is built with a stream operator because the preprocessor would take a comma
        // inside the braces as the start of another macro argument.
        QCOMPARE(underlined, QStringList{"slow"} << "jumps");
        // Copy still copies the answer, not the marked text.
        window()->copyButton()->click();
        QCOMPARE(fake->pasteboard.text, std::optional<QString>("the slow brown fox jumps"));
    }

    // Without a selection Ctrl+C takes the whole answer; with one it takes just that part.
    // Positions 6 to 10 of "alpha beta gamma" are "beta", the end being exclusive.
    void ctrlCCopiesTheSelectionOrAll() {
        reviewedRun("alpha beta gamma");
        QPlainTextEdit* view = window()->answerView();
        view->setFocus();
        press(view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(fake->pasteboard.text, std::optional<QString>("alpha beta gamma"));
        QTextCursor cursor = view->textCursor();
        cursor.setPosition(6);
        cursor.setPosition(10, QTextCursor::KeepAnchor);
        view->setTextCursor(cursor);
        press(view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(fake->pasteboard.text, std::optional<QString>("beta"));
        QVERIFY(window()->isVisible()); // Ctrl+C keeps the window
    }

    void focusOrder() {
        reviewedRun("x");
        QList<QWidget*> order;
        QWidget* w = window()->instructionField();
        for (int i = 0; i < 7; ++i) {
            order << w;
            // The chain also holds labels, hidden views and inner widgets that the Tab key doesn't
            // stop at. They are skipped, so the list shows the stops a user meets; the changes
            // view is hidden here and so is missing from it.
            w = w->nextInFocusChain();
            while (w->focusPolicy() == Qt::NoFocus || !w->isVisible())
                w = w->nextInFocusChain();
        }
        // The extra parentheses keep the commas of the list from splitting the macro's arguments.
        QCOMPARE(order, (QList<QWidget*>{window()->instructionField(), window()->answerView(),
                                         window()->showChangesToggle(),
                                         window()->saveAsPromptButton(), window()->copyButton(),
                                         window()->retryButton(), window()->closeButton()}));
    }

    void replacePutsTheAnswerOverTheSelection_data() {
        QTest::addColumn<QString>("way");
        QTest::newRow("Ask Nuvrel") << "ask";
        QTest::newRow("the shortcut with the switch on") << "shortcut";
    }
    // Follows one answer from the selection to the paste: the editor's text is copied, the
    // clipboard is put back, the window shows the answer, and Ctrl+Return hides it, activates the
    // editor and pastes. The lists of sent keys and activated windows pin down that each step
    // happened once.
    void replacePutsTheAnswerOverTheSelection() {
        QFETCH(QString, way);
        replaceOn();
        server->setAnswerText("The sentence in the editor.");
        const qint64 before = fake->pasteboard.count;
        if (way == "ask") {
            delegate->askNuvrel();
            reviewerHasTheKeyboard();
            press(window()->instructionField(), Qt::Key_Return); // the prompt it is
        } else {
            delegate->setReviewAnswers(true);
            delegate->processSelection();
            reviewerHasTheKeyboard();
        }
        QTRY_VERIFY(!window()->isRunning());
        // The selection was taken before the window opened, and the user's
        // clipboard is back, untouched by the answer.
        QCOMPARE(server->requests().size(), 1);
        QVERIFY(userMessage(server->requests().first()).endsWith(" " + selected));
        QCOMPARE(fake->keys.sent, QList<QKeyCombination>{copyKey});
        QCOMPARE(fake->pasteboard.text, std::optional<QString>(copied));
        // The text is the same as at the start, but the count has moved: the selection really
        // passed over the clipboard and the old text was written back.
        QVERIFY(fake->pasteboard.count > before);
        QCOMPARE(window()->copyButton()->text(), "Replace");
        QVERIFY(window()->copyButton()->isDefault());

        QPointer<ReviewWindow> shown = window();
        press(window()->answerView(), Qt::Key_Return, Qt::ControlModifier);
        // The window may be hidden or already destroyed at this point. It has to be out of the way
        // at once, since the keyboard must return to the editor before the paste key is sent.
        QVERIFY(!shown || !shown->isVisible());
        QTRY_COMPARE(pastedIntoEditor, QList<QString>{"The sentence in the editor."});
        // The paste is seen before the replacer is done, as the user's clipboard still has to be
        // put back. Checking the clipboard without this wait could find the answer on it.
        QTRY_VERIFY(!delegate->isAutoProcessing && !delegate->selectionReplacer->isBusy());
        QCOMPARE(fake->keys.activated, QList<KeySender::Window>{editor});
        QCOMPARE(fake->keys.sent, (QList<QKeyCombination>{copyKey, pasteKey}));
        // The user's clipboard is theirs again; Restore has the answer.
        QCOMPARE(fake->pasteboard.text, std::optional<QString>(copied));
        QCOMPARE(delegate->lastChangeCount, fake->pasteboard.count);
        QVERIFY(log.contains("Answer pasted over the selection"));
        for (const auto& told : std::as_const(fake->notifications.requests))
            QVERIFY2(!told.body.startsWith("Not pasted"), qPrintable(told.body));
        // Restore offers the answer and not the old text, because the old text is what the
        // clipboard holds again.
        delegate->restorePreviousClipboard();
        QCOMPARE(fake->pasteboard.text, std::optional<QString>("The sentence in the editor."));
    }

    // When the editor doesn't get the keyboard back, no paste key may be sent, as it would go to
    // some other window. The answer is left on the clipboard instead, and a notification tells the
    // user to paste it.
    void replaceWhereTheFocusDoesNotComeBack() {
        replaceOn();
        delegate->askNuvrel();
        reviewerHasTheKeyboard();
        // Set after the window has opened, so that the selection is still taken normally and only
        // the way back fails.
        fake->keys.focusReturns = false;
        press(window()->instructionField(), Qt::Key_Return);
        QTRY_VERIFY(!window()->isRunning());
        press(window()->answerView(), Qt::Key_Return, Qt::ControlModifier);
        QTRY_COMPARE(fake->pasteboard.text, std::optional<QString>("Mock answer"));
        QTRY_VERIFY(!delegate->isAutoProcessing);
        QVERIFY(pastedIntoEditor.isEmpty());
        QCOMPARE(fake->keys.sent, QList<QKeyCombination>{copyKey});
        QCOMPARE(fake->notifications.requests.last().body,
                 "Not pasted: press Ctrl+V to paste the answer.");
        QVERIFY(log.contains("Not pasted: another window has the keyboard"));
        // What it replaced on the clipboard can be had back.
        delegate->restorePreviousClipboard();
        QCOMPARE(fake->pasteboard.text, std::optional<QString>(copied));
    }

    // The copy key brings nothing, so the run falls back to the clipboard's text. The button then
    // says "Copy", as there is no selection for the answer to replace.
    void nothingSelectedReviewsTheClipboard() {
        replaceOn();
        fake->keys.onSend = {}; // the editor has no selection to copy
        delegate->askNuvrel();
        reviewerHasTheKeyboard();
        press(window()->instructionField(), Qt::Key_Return);
        QTRY_VERIFY(!window()->isRunning());
        QVERIFY(userMessage(server->requests().first()).endsWith(" " + copied));
        QCOMPARE(window()->copyButton()->text(), "Copy");
        QCOMPARE(fake->pasteboard.text, std::optional<QString>(copied));
    }

    // The user still holds the shortcut: no window, no key, no request.
    void keysHeldTooLongOpenNothing() {
        replaceOn();
        // The keys never come up, so the wait for their release can end only at its bound. No copy
        // key is sent before that, since held modifiers would mix with it.
        fake->keys.keyDown = [] { return true; };
        delegate->askNuvrel();
        QTRY_VERIFY(!delegate->isAutoProcessing);
        QVERIFY(!window());
        QVERIFY(fake->keys.sent.isEmpty());
        QVERIFY(server->requests().isEmpty());
        QCOMPARE(fake->notifications.titles(), QStringList{"Keys Still Held"});
        QVERIFY(log.contains("Keys still held: nothing was taken"));
        QCOMPARE(fake->pasteboard.text, std::optional<QString>(copied));
    }

    // Closing leaves everything as it was, and the keyboard goes back to
    // the window the user came from, however the window closes.
    void closingGivesTheKeyboardBack_data() {
        QTest::addColumn<bool>("onSelection");
        QTest::addColumn<QString>("how");
        // Two sources and three ways of closing give six rows, named for instance "selection,
        // Escape".
        for (bool onSelection : {false, true}) {
            const char* from = onSelection ? "selection, " : "clipboard, ";
            QTest::addRow("%sEscape", from) << onSelection << "escape";
            QTest::addRow("%sClose", from) << onSelection << "close";
            QTest::addRow("%sCopy", from) << onSelection << "copy";
        }
    }
    void closingGivesTheKeyboardBack() {
        QFETCH(bool, onSelection);
        QFETCH(QString, how);
        if (onSelection)
            replaceOn();
        // Set here as well because the clipboard rows skip the helper that does it. The run has to
        // start with the editor in front for it to be the window that gets the keyboard back.
        fake->keys.window = editor;
        delegate->setReviewAnswers(true);
        delegate->processSelection();
        reviewerHasTheKeyboard();
        QTRY_VERIFY(!window()->isRunning());
        // These are noted once the answer is in. In the selection rows a copy key has been sent
        // and the clipboard has changed by then, and only what closing adds is of interest.
        const QList<QKeyCombination> keysBefore = fake->keys.sent;
        const qint64 count = fake->pasteboard.count;
        QPointer<ReviewWindow> shown = window();
        if (how == "escape")
            press(shown->answerView(), Qt::Key_Escape);
        else if (how == "close")
            shown->closeButton()->click();
        else
            press(shown->answerView(), Qt::Key_C, Qt::ControlModifier);
        if (how == "copy")
            shown->close(); // Ctrl+C keeps the window; closing is what is tested
        QTRY_VERIFY(!shown);
        // The whole list is compared, so activating the editor twice, or another window on the
        // way, would fail.
        QCOMPARE(fake->keys.activated, QList<KeySender::Window>{editor});
        QCOMPARE(fake->keys.window, editor);
        QCOMPARE(fake->keys.sent, keysBefore); // no paste
        QVERIFY(pastedIntoEditor.isEmpty());
        if (how == "copy") {
            QCOMPARE(fake->pasteboard.text, std::optional<QString>("Mock answer"));
        } else {
            QCOMPARE(fake->pasteboard.text, std::optional<QString>(copied));
            // An equal count shows that closing wrote nothing, not even the same text again.
            QCOMPARE(fake->pasteboard.count, count);
        }
    }

    // An answer is remembered once it is complete, even when the window is closed without Copy.
    // Eleven runs overfill the list of ten: the newest comes first, so entry 0 is answer 11, entry
    // 9 is answer 2, and answer 1 has dropped out.
    void recentAnswersStayInMemory() {
        delegate->setReviewAnswers(true);
        for (int i = 1; i <= 11; ++i) {
            server->setAnswerText(QStringLiteral("answer number %1 SECRETWORD").arg(i));
            delegate->processClipboardText();
            QTRY_VERIFY(window() && !window()->isRunning());
            window()->close();
            // The old window must be gone before the next run, or the wait above could be met by
            // the old one with its finished answer.
            QTRY_VERIFY(!window());
        }
        const Menu* recent = submenuAt(fake->statusItem.menu(), {"Recent Answers"});
        QVERIFY(recent);
        QCOMPARE(recent->items.size(), 12); // ten, a separator, "Clear"
        QCOMPARE(recent->items.front().title, "answer number 11 SECRETWORD");
        QCOMPARE(recent->items.at(9).title, "answer number 2 SECRETWORD");
        // Choosing an entry puts its text on the clipboard; entry 1 is the second newest, answer
        // 10.
        delegate->performAction(recent->items.at(1));
        QCOMPARE(fake->pasteboard.text, std::optional<QString>("answer number 10 SECRETWORD"));

        // Nothing of them in the settings folder or the log.
        QDirIterator files(fake->dir.path(), QDir::Files | QDir::Hidden,
                           QDirIterator::Subdirectories);
        // Counts the files that were read, so that an empty or wrong folder can't let the search
        // pass without having looked at anything.
        int read = 0;
        while (files.hasNext()) {
            QFile file(files.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(!file.readAll().contains("SECRETWORD"), qPrintable(file.fileName()));
            ++read;
        }
        QVERIFY(read > 0);
        for (const QString& line : std::as_const(log))
            QVERIFY2(!line.contains("SECRETWORD"), qPrintable(line));

        // Clearing empties the list and also takes the submenu away, as it is present only while
        // there are answers in it.
        delegate->performAction(*findItem(fake->statusItem.menu(), "Clear"));
        QVERIFY(delegate->recentAnswers.isEmpty());
        QVERIFY(!findItem(fake->statusItem.menu(), "Recent Answers"));
    }
};

// The tests use real widgets, so this main function has to create a full QApplication.
QTEST_MAIN(TestReviewWindow)
#include "test_review_window.moc"
