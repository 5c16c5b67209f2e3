/*
 * Runs the delegate through complete processing runs against a mock LLM server, with a fake
 * clipboard, keyring, notifications, alerts and status item around it. A case copies a text, calls
 * processClipboardText(), lets the event loop turn until isAutoProcessing drops, and then checks
 * the clipboard, the log, the menu and the requests the server received. Outcomes travel over the
 * main queue, so what is checked right after the call is a run still open, and what is checked
 * after a QTRY macro or flushMainQueue() is its end. init() builds the server before the delegate
 * and cleanup() takes them down in reverse. Later groups cover cancelling, restoring the replaced
 * clipboard, the timing of the key read, and shortcuts bound to one prompt.
 */
#include "core/log.h"
#include "fakes/delegate_test.h"
#include "fakes/menu_lookup.h"
#include "mock_service.h"

#include <QJsonObject>
#include <QtTest>

namespace {

// The log checks look for this exact text, so it must not turn up in any other input that may be
// logged.
const QString apiKey = QStringLiteral("sk-run-test-0123456789");
// The first menu item's title when idle and with no shortcut recorded, as in most cases here.
const QString processTitle = QStringLiteral("Process Clipboard (Not Set)");
const QString errorToast = QStringLiteral("TOAST: ❌ Error processing text");

using Reply = MockLlmServer::Reply;

// Sets status and body and leaves the rest of the reply, its mode included, at the defaults.
Reply replyWith(int status, const QByteArray& body) {
    Reply reply;
    reply.status = status;
    reply.body = body;
    return reply;
}

} // namespace

// Adds a mock server to the fakes, the delegate and the captured log that DelegateTest brings. The
// slots share them as members, but init() and cleanup() renew the server and the delegate around
// every row.
class TestProcessingRun : public DelegateTest {
    Q_OBJECT

    std::unique_ptr<MockLlmServer> server;

    // Matches a whole log entry, not a part of one, and gives -1 when there is none. Comparing two
    // positions therefore proves an order just when the earlier entry is known to exist; otherwise
    // any position beats -1.
    qsizetype logIndex(const QString& line) const { return log.indexOf(line); }

private Q_SLOTS:
    // Qt Test calls this before every row. The server comes first so that the delegate finds it
    // running, the status item must be in place before the menu is set on it, and the log capture
    // starts last, since several cases compare the whole log with the lines of one run.
    void init() {
        server = startMockService();
        QVERIFY(server);
        QVERIFY(makeDelegate());
        fake->credentials.secret = apiKey;
        installStatusItem();
        delegate->setupMenu();
        captureLog();
    }
    // Also called after a failed check, when a run may still be open. The delegate goes first so
    // that no request of its is left talking to a server already destroyed.
    void cleanup() {
        dropDelegate();
        server.reset();
    }

    // A successful run plays one sound at its start and another once the answer is on the
    // clipboard; with sounds off it plays neither.
    void success_data() {
        QTest::addColumn<bool>("sounds");
        QTest::addColumn<QStringList>("played");
        QTest::newRow("sounds on") << true << QStringList{"Tink", "Ping"};
        QTest::newRow("sounds off") << false << QStringList{};
    }
    // Follows one good run from the copy to the notification, with checks at three moments:
    // straight after the call, after the queued events, and after the delivery.
    void success() {
        QFETCH(bool, sounds);
        QFETCH(QStringList, played);
        delegate->setPlayNotificationSounds(sounds);
        // Leading and trailing blanks and a line feed are part of the answer.
        const QString answer =
            QStringLiteral("  Hi \U0001F469\u200D\U0001F469\u200D\U0001F467 e\u0301\n");
        server->setAnswerText(answer);
        // Longer than 30 characters, so the start line in the log shows a cut excerpt that ends in
        // the middle of "sound".
        const QString copied =
            QStringLiteral("Please make this sentence sound a little better, thanks");
        fake->pasteboard.copyFromElsewhere(copied);
        // Taken after the copy, so the difference at the end counts the program's writes alone.
        const qint64 countBefore = fake->pasteboard.count;

        delegate->processClipboardText();

        // The run is active until its outcome is delivered. The menu is
        // rebuilt once the request has started, a turn of the event loop on.
        QVERIFY(delegate->isAutoProcessing);
        // Delivers what is already queued without waiting for the network, so the menu has been
        // rebuilt while the answer is still to come.
        QCoreApplication::sendPostedEvents();
        QVERIFY(delegate->isAutoProcessing);
        QCOMPARE(fake->statusItem.menu().items.front().title, "Processing...");
        QVERIFY(delegate->processingTimer); // the busy icon pulses
        QCOMPARE(fake->notifications.titles(), QStringList{"Processing Text"});
        QCOMPARE(fake->notifications.requests[0].body,
                 "Nuvrel is enhancing your text with OpenAI...");
        const QString startLine =
            QStringLiteral("Processing with OpenAI: Please make this sentence soun...");
        QVERIFY2(logIndex(startLine) >= 0, qPrintable(log.join('\n')));
        // The log entry for the start comes before the toast; the check above has made sure the
        // earlier entry exists.
        QVERIFY(logIndex("TOAST: Processing text with OpenAI...") > logIndex(startLine));

        // Turns the event loop until the run is over, and fails if that does not happen within the
        // macro's default time.
        QTRY_VERIFY(!delegate->isAutoProcessing);

        QCOMPARE(fake->pasteboard.text, std::optional<QString>(answer));
        // Written once: watchers of the clipboard see one change, not a clear
        // and then the answer.
        QCOMPARE(fake->pasteboard.count, countBefore + 1);
        // The delegate remembers the count of its own write, so that the clipboard check does not
        // take the answer for something the user copied.
        QCOMPARE(delegate->lastChangeCount, fake->pasteboard.count);
        QVERIFY(delegate->lastOperationSucceeded);
        QCOMPARE(fake->statusItem.menu().items.front().title, processTitle);
        // The extra parentheses keep the preprocessor from splitting the braced list at its comma;
        // lists of one element do without them.
        QCOMPARE(fake->notifications.titles(), (QStringList{"Processing Text", "Text Enhanced"}));
        QCOMPARE(fake->notifications.requests[1].body,
                 "Enhanced text is now on your clipboard. Use Ctrl+V to paste it.");
        QCOMPARE(fake->sounds.played, played);
        QVERIFY(fake->alerts.shown.isEmpty());
        // Two leading blanks, H, i, a blank, the emoji, a blank, the accented e and the line feed
        // make 9 characters.
        const qsizetype lengthLine = logIndex("API returned 9 characters");
        QVERIFY2(lengthLine >= 0, qPrintable(log.join('\n')));
        // The length is logged when the answer is in, the success toast later, after the clipboard
        // has taken it.
        QVERIFY(logIndex("TOAST: ✅ Text enhanced! Ready to paste.") > lengthLine);

        // One request, with the clipboard text as read and the key only in its header.
        QCOMPARE(server->requests().size(), 1);
        // The path shows which provider's interface was used, and the user message ends with the
        // copied text because the prompt stands before it.
        const MockLlmServer::Request request = server->requests()[0];
        QCOMPARE(request.path, "/v1/chat/completions");
        QCOMPARE(request.header("authorization"),
                 std::optional<QByteArray>("Bearer " + apiKey.toUtf8()));
        QVERIFY(userMessage(request).endsWith(copied));
        // std::as_const keeps the loop from detaching the shared list, which a range-for over a
        // non-const Qt container may do.
        for (const QString& line : std::as_const(log))
            QVERIFY2(!line.contains(apiKey), qPrintable(line));
    }

    // An empty optional stands for a clipboard without any text, an optional holding an empty
    // string for a text of no length. The user sees the same notification for both; the log tells
    // them apart.
    void clipboardWithoutText_data() {
        QTest::addColumn<std::optional<QString>>("clipboard");
        QTest::addColumn<bool>("sounds");
        QTest::addColumn<QStringList>("played");
        QTest::addColumn<QString>("line");
        const QString noText = QStringLiteral("Nothing to process: the clipboard holds no text, or "
                                              "its owner did not hand it over");
        QTest::newRow("image only, sounds on")
            << std::optional<QString>() << true << QStringList{"Tink"} << noText;
        QTest::newRow("image only, sounds off")
            << std::optional<QString>() << false << QStringList{} << noText;
        QTest::newRow("empty text")
            << std::optional<QString>(QString()) << true << QStringList{"Tink"}
            << "Nothing to process: the clipboard text is empty";
    }
    // A run with nothing to send ends inside the call: it plays its start sound, reports, and
    // leaves the busy flag, icon, menu title and clipboard as they were.
    void clipboardWithoutText() {
        QFETCH(std::optional<QString>, clipboard);
        QFETCH(bool, sounds);
        QFETCH(QStringList, played);
        QFETCH(QString, line);
        delegate->setPlayNotificationSounds(sounds);
        fake->pasteboard.copyFromElsewhere(clipboard);
        const qint64 count = fake->pasteboard.count;
        // The icon must not be set even once, so the number of settings is compared rather than
        // the picture.
        const int imageSets = fake->statusItem.imageSets;
        // A locked keyring may answer with an unlock prompt: a run that
        // sends nothing asks only for a key it hands over without one.
        fake->credentials.locked = true;
        // Counts the reads that may show an unlock prompt. It has to stay the same although the
        // keyring is locked.
        const int keyReads = fake->credentials.asyncReads;

        delegate->processClipboardText();

        QCOMPARE(fake->credentials.asyncReads, keyReads);
        QVERIFY(!delegate->isAutoProcessing);
        QCOMPARE(fake->sounds.played, played);
        QCOMPARE(fake->notifications.titles(), QStringList{"Error"});
        QCOMPARE(fake->notifications.requests[0].body, "Clipboard does not contain text");
        QCOMPARE(fake->statusItem.menu().items.front().title, processTitle);
        QCOMPARE(fake->statusItem.imageSets, imageSets);
        QVERIFY(!delegate->processingTimer);
        // The entire log is compared, so a start line or a toast for a run that never began would
        // fail here.
        QCOMPARE(log, QStringList{line});
        // Also with notifications switched off, the log says why nothing happened.
        log.clear();
        delegate->setShowNotifications(false);
        // A second run in the same case is possible because the first left nothing busy. The
        // notification count stays at 1 while the log gets its line again.
        delegate->processClipboardText();
        QCOMPARE(log, QStringList{line});
        QCOMPARE(fake->notifications.requests.size(), 1);
        // Lets anything the two calls may have queued come out before the server is checked for
        // silence.
        flushMainQueue();
        QVERIFY(server->requests().isEmpty());
        QCOMPARE(fake->pasteboard.count, count);
    }

    // Blanks are not trimmed away and do not count as empty. The log line holds one blank after
    // the colon, the three copied ones and then the dots, and the request carries the same three.
    void blankTextIsText() {
        server->setAnswerText(QStringLiteral("answer"));
        fake->pasteboard.copyFromElsewhere(QStringLiteral("   "));
        delegate->processClipboardText();
        QVERIFY(logIndex("Processing with OpenAI:    ...") >= 0);
        QTRY_VERIFY(!delegate->isAutoProcessing);
        QCOMPARE(server->requests().size(), 1);
        QVERIFY(userMessage(server->requests()[0]).endsWith("   "));
    }

    // While a run is active a second call is answered with a notification and nothing else; the
    // first run goes on to its normal end.
    void aSecondRunIsRefusedWhileOneIsActive() {
        server->setAnswerText(QStringLiteral("done"));
        fake->pasteboard.copyFromElsewhere(QStringLiteral("first text"));
        QStringList titles, played, lines;
        bool busy = false;
        QString menuTitle;
        // The callback is set up before the run starts, as it has to be in place when the request
        // reaches the server. Values are copied out to locals, because a failed check inside the
        // lambda leaves the lambda and not the slot.
        whileTheRequestWaits(*server, this, [&] {
            // Sounds and log are copied just before the refused call and compared just after it,
            // so the comparison covers that call alone.
            played = fake->sounds.played;
            lines = log;
            delegate->processClipboardText();
            titles = fake->notifications.titles();
            busy = delegate->isAutoProcessing;
            menuTitle = fake->statusItem.menu().items.front().title;
            QCOMPARE(fake->sounds.played, played);
            QCOMPARE(log, lines);
        });
        delegate->processClipboardText();
        QTRY_VERIFY(!delegate->isAutoProcessing);

        // The refusal: a notification, and no sound, log line or state change.
        QCOMPARE(titles, (QStringList{"Processing Text", "Processing in Progress"}));
        QCOMPARE(fake->notifications.requests[1].body,
                 "Please wait for the current processing to complete");
        QCOMPARE(played, QStringList{"Tink"});
        QVERIFY(lines.contains("Processing with OpenAI: first text..."));
        QVERIFY(busy);
        QCOMPARE(menuTitle, "Processing...");

        QCOMPARE(server->requests().size(), 1);
        QCOMPARE(fake->pasteboard.text, std::optional<QString>("done"));
        // One start sound and one end sound: both belong to the first run.
        QCOMPARE(fake->sounds.played, (QStringList{"Tink", "Ping"}));
    }

    // Both presses arrive before the event loop turns. The first queued action starts the run, the
    // second finds it active and gets the refusal, so one request goes out.
    void twoQuickPressesSendOneRequest() {
        server->setAnswerText(QStringLiteral("pressed"));
        // The shortcut is recorded before registerShortcuts(), so registration finds a key
        // sequence for the action.
        fake->shortcuts.setShortcut(QStringLiteral("processText"), QKeySequence("Ctrl+Alt+P"));
        delegate->registerShortcuts();
        fake->pasteboard.copyFromElsewhere(QStringLiteral("some text"));

        fake->shortcuts.release(QStringLiteral("processText"));
        fake->shortcuts.release(QStringLiteral("processText"));
        // The handlers only queue the action.
        QVERIFY(fake->notifications.requests.isEmpty());

        // The event loop first turns here, and with it the two queued actions run in the order
        // they were pressed.
        QTRY_COMPARE(fake->pasteboard.text, std::optional<QString>("pressed"));
        QTRY_VERIFY(!delegate->isAutoProcessing);
        flushMainQueue();
        QCOMPARE(server->requests().size(), 1);
        // The refusal stands between start and end, which shows that the second press was handled
        // during the run and not dropped.
        QCOMPARE(fake->notifications.titles(),
                 (QStringList{"Processing Text", "Processing in Progress", "Text Enhanced"}));
    }

    // The ways a run can fail, all ending in the same alert: no key, an error status, an error
    // object in a good status, a lost connection, an answer that cannot be used, and servers that
    // stall. An empty description skips the text comparison, since the wording for a lost
    // connection is the transport's.
    void failure_data() {
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("mode"); // the mock server's; empty: a plain answer
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("description"); // empty: whatever the transport says
        QTest::addColumn<int>("requests");        // -1: at least one
        // The one row that sends nothing: the missing key is found before a request is made.
        QTest::newRow("missing key") << false << 200 << "" << QByteArray()
                                     << "Missing API Key. Please set your key in the menu." << 0;
        const QByteArray unauthorized = R"({"error":{"message":"bad key"}})";
        // The alert joins two parts: the message taken out of the JSON and, after a blank line,
        // the body as it came.
        QTest::newRow("401") << true << 401 << "" << unauthorized
                             << "API Error: bad key\n\nDetailed error: " + QString(unauthorized)
                             << 1;
        // A status of 200 does not make an answer good. Without a message in the error object, its
        // type is shown in its place.
        QTest::newRow("error object in a 200 answer")
            << true << 200 << "" << QByteArray(R"({"error":{"type":"overloaded_error"}})")
            << "API Error: Error type: overloaded_error" << 1;
        // The server has the request when the connection drops, so one is counted; it is not sent
        // a second time.
        QTest::newRow("connection closed")
            << true << 200 << "close" << QByteArray() << QString() << 1;
        // Answers that would lose the user's text or publish the key.
        const QString empty = QStringLiteral("The service returned an empty answer.");
        QTest::newRow("empty answer") << true << 200 << "empty" << QByteArray() << empty << 1;
        // The content is blanks, a line feed and a tab. Put on the clipboard it would replace the
        // user's text with nothing visible, so it counts as empty.
        QTest::newRow("blank answer")
            << true << 200 << ""
            << QByteArray("{\"choices\":[{\"message\":{\"content\":\"  \\n\\t \"}}]}") << empty
            << 1;
        // The alert says that the key was in the answer without quoting it; the log scan at the
        // end of failure() holds for this row as well.
        QTest::newRow("answer holding the key")
            << true << 200 << "echo-key" << QByteArray()
            << "The service's answer contains your API key, so it was not put on the clipboard."
            << 1;
        QTest::newRow("answer of no known shape")
            << true << 200 << "" << QByteArray(R"({"note":"fine"})")
            << "Failed to parse API response" << 1;
        // Servers that never finish: the run's deadline ends them.
        const QString timedOut =
            QStringLiteral("Request timed out. The server is taking too long to respond.");
        // These rows stall in different ways: a body that never completes, headers without a body,
        // and no reply at all. failure() sets both deadlines to 1500 ms and the transfer timeout
        // to 30000 ms, so it is the deadline that ends them.
        QTest::newRow("trickle") << true << 200 << "trickle" << QByteArray() << timedOut << 1;
        QTest::newRow("headers only")
            << true << 200 << "headers-only" << QByteArray() << timedOut << 1;
        QTest::newRow("no answer") << true << 200 << "hang" << QByteArray() << timedOut << 1;
    }
    // Runs one row to its alert, records the state while the alert is open, and then checks what
    // came after. Whatever the cause, the copied text must stay on the clipboard and the key out
    // of the log.
    void failure() {
        QFETCH(bool, withKey);
        QFETCH(int, status);
        QFETCH(QString, mode);
        QFETCH(QByteArray, body);
        QFETCH(QString, description);
        QFETCH(int, requests);
        // The address moves off this computer because a local server is asked even without a key,
        // and the row would then never see the missing-key error. Names under .invalid are
        // reserved and never resolve.
        if (!withKey) {
            fake->credentials.secret.reset();
            // A server on this computer would be asked without a key.
            qputenv("NUVREL_OPENAI_BASE_URL", "https://llm.example.invalid");
        }
        // Mode and body go in just when the row gives them, so an empty column leaves the reply's
        // default in force instead of overriding it with an empty value.
        QJsonObject replyJson{{"status", status}, {"trickleMs", 500}};
        if (!mode.isEmpty())
            replyJson.insert("mode", mode);
        if (!body.isEmpty())
            replyJson.insert("body", QString::fromUtf8(body));
        server->setDefaultReply(*Reply::fromJson(replyJson));
        // A deadline the test can wait for; the program's is a minute.
        delegate->providerClient = std::make_unique<ProviderClient>(ProviderLimits{
            .transferTimeoutMs = 30000, .deadlineMs = 1500, .loopbackDeadlineMs = 1500});
        const QString copied = QStringLiteral("the user's own text");
        fake->pasteboard.copyFromElsewhere(copied);
        const qint64 count = fake->pasteboard.count;
        // Brings the remembered count in line with the copy, so that any write or bookkeeping by
        // the failed run would show as a difference later.
        delegate->lastChangeCount = count;

        // What holds while the alert is open.
        struct AtAlert {
            // busy, toastShown and pulsing start out as the opposite of what is checked below, and
            // title starts empty, so the checks fail if the alert's callback never ran.
            bool busy = true;
            QString title;
            bool toastShown = true;
            bool pulsing = false;
            int imageSets = -1;
        } atAlert;
        // Runs while the alert is showing, the one moment at which the steps before it can be told
        // from the steps after it.
        fake->alerts.onShown = [&] {
            atAlert.busy = delegate->isAutoProcessing;
            atAlert.title = fake->statusItem.menu().items.front().title;
            atAlert.toastShown = log.contains(errorToast);
            atAlert.pulsing = bool(delegate->processingTimer);
            atAlert.imageSets = fake->statusItem.imageSets;
        };

        // The call returns with the run open in every row, even for the missing key, whose outcome
        // is known without any network.
        delegate->processClipboardText();
        // Even an outcome known at once is delivered after the action returns.
        QVERIFY(fake->alerts.shown.isEmpty());
        QVERIFY(delegate->isAutoProcessing);

        // The stalled rows need 1500 ms for the deadline alone, so the wait is given ample room;
        // it ends as soon as the alert is there.
        QTRY_COMPARE_WITH_TIMEOUT(fake->alerts.shown.size(), 1, 20000);
        const ShownAlert& alert = fake->alerts.shown[0];
        QCOMPARE(alert.messageText, "API Error");
        if (!description.isEmpty())
            QCOMPARE(alert.informativeText, description);
        QVERIFY(!alert.informativeText.isEmpty());
        QCOMPARE(alert.style, ModalAlert::Style::warning);
        QCOMPARE(alert.buttons, QStringList{"OK"});
        // The log repeats the alert's text in full behind its prefix, as one entry, even when the
        // text has line feeds as in the 401 row.
        QVERIFY(logIndex("API ERROR: " + alert.informativeText) >= 0);

        // Busy flag and title first, then the alert, then the toast and the icon.
        QVERIFY(!atAlert.busy);
        QCOMPARE(atAlert.title, processTitle);
        QVERIFY(!atAlert.toastShown);
        QVERIFY(atAlert.pulsing);
        QVERIFY(log.contains(errorToast));
        // The pulse goes on behind the alert and ends after it. The icon is then set again and
        // must be fully opaque, whatever point the pulse had reached.
        QVERIFY(!delegate->processingTimer);
        QVERIFY(fake->statusItem.imageSets > atAlert.imageSets);
        QCOMPARE(fake->statusItem.alpha, 1.0);

        QVERIFY(!delegate->lastOperationSucceeded);
        QCOMPARE(fake->pasteboard.text, std::optional<QString>(copied));
        // The count as well as the text is compared: a write of the same text would leave the text
        // equal but raise the count.
        QCOMPARE(fake->pasteboard.count, count);
        QCOMPARE(delegate->lastChangeCount, count);
        // The start sound alone. A failure is announced by the alert and adds neither an end sound
        // nor a second notification.
        QCOMPARE(fake->sounds.played, QStringList{"Tink"});
        QCOMPARE(fake->notifications.titles(), QStringList{"Processing Text"});
        QCOMPARE(server->requests().size(), requests);
        for (const QString& line : std::as_const(log))
            QVERIFY2(!line.contains(apiKey), qPrintable(line));
    }

    // An error body of 5 MiB must not fill the screen or the log: the alert and the log entries
    // have fixed upper limits.
    void aHostileErrorBodyGivesAShortAlert() {
        QByteArray body = "error: ";
        // Numbered lines make the body recognisable, so the check below can tell that the alert
        // shows its beginning.
        for (int i = 0; body.size() < 5 * 1024 * 1024; ++i)
            body += "line " + QByteArray::number(i) + " of the server's complaint\n";
        server->setDefaultReply(replyWith(500, body));
        fake->pasteboard.copyFromElsewhere(QStringLiteral("text"));
        delegate->processClipboardText();
        QTRY_COMPARE(fake->alerts.shown.size(), 1);
        const QString shown = fake->alerts.shown[0].informativeText;
        // The limit of 1000 units takes in the closing ellipsis, so 999 units of text are left in
        // front of it.
        QCOMPARE(shown.size(), 1000);
        // The body is not JSON, so the general text for a server error stands first and the raw
        // body follows as the detail until the limit.
        QVERIFY(shown.startsWith("API Error: API server error. The service may be experiencing "
                                 "issues.\n\nDetailed error: error: line 0 of"));
        QVERIFY(shown.endsWith(QChar(0x2026)));
        // Entries are held to 4000 units, and the one that quotes the response must also be a
        // single line, although the body is full of line feeds.
        for (const QString& line : std::as_const(log)) {
            QVERIFY(line.size() <= 4000);
            if (line.startsWith("Error response: "))
                QVERIFY(!line.contains('\n'));
        }
        QCOMPARE(fake->pasteboard.text, std::optional<QString>("text"));
    }

    // A key stored with a trailing line feed has to lose it before it goes into the header, where
    // a line feed would end the header line early.
    void aStaleKeyWithALineFeedStillWorks() {
        // As `echo sk-... | secret-tool store ...` leaves it.
        fake->credentials.secret = apiKey + "\n";
        fake->pasteboard.copyFromElsewhere(QStringLiteral("text"));
        delegate->processClipboardText();
        QTRY_VERIFY(!delegate->isAutoProcessing);
        // The text the mock server answers with when a case sets none.
        QCOMPARE(fake->pasteboard.text, std::optional<QString>("Mock answer"));
        QCOMPARE(server->requests().size(), 1);
        // Searches the raw request head with the line ends on both sides, so nothing may stand
        // between the key and the end of its header.
        QVERIFY2(server->requests()[0].head.contains("\r\nAuthorization: Bearer " +
                                                     apiKey.toUtf8() + "\r\n"),
                 server->requests()[0].head.constData());
    }

    // The answer quotes the password, and a short prompt puts it within the
    // request's logged beginning: the log shows sizes only.
    void aPasswordIsProcessedButNotLogged_data() {
        QTest::addColumn<QString>("provider");
        QTest::newRow("OpenAI") << "OpenAI";
        QTest::newRow("Anthropic") << "Anthropic";
    }
    // A text marked as secret is sent and answered like any other, while the log names sizes in
    // place of contents. Both providers are run because they build and read their messages
    // differently.
    void aPasswordIsProcessedButNotLogged() {
        QFETCH(QString, provider);
        const QString password = QStringLiteral("hunter2-correct-horse");
        delegate->setSelectedProviderRaw(provider);
        // The stored prompts are replaced by a single very short one, so the selection has to be
        // moved to the new prompt's id in the next step.
        delegate->updatePrompts([](QList<Prompt>& prompts) {
            prompts = {Prompt::make(QStringLiteral("Short"), QStringLiteral("Fix:"))};
        });
        delegate->setSelectedPromptId(delegate->prompts.first().idText());
        server->setAnswerText(QStringLiteral("Checked: ") + password);
        // The second argument marks the copy as secret, the way a password manager does.
        fake->pasteboard.copyFromElsewhere(password, true);
        delegate->processClipboardText();
        QTRY_VERIFY(!delegate->isAutoProcessing);
        QCOMPARE(fake->pasteboard.text, std::optional<QString>("Checked: " + password));
        QCOMPARE(server->requests().size(), 1);
        QVERIFY(log.contains("Processing with " + provider + ": [secret]..."));
        // The size in the log is compared with the body the server received, so the figure has to
        // be the true one.
        QVERIFY2(log.contains("- Request Body: (" +
                              QString::number(server->requests().first().body.size()) +
                              " bytes) [secret]"),
                 qPrintable(log.join('\n')));
        // Anchored at both ends: after the prefix there may be a size and the marker and nothing
        // more, not even a shortened piece of the answer.
        const QRegularExpression sizeOnly(QStringLiteral("^\\(\\d+ bytes\\) \\[secret\\]$"));
        for (const QString& prefix :
             {QStringLiteral("Raw API response: "), QStringLiteral("Raw response snippet: ")}) {
            // Takes the first entry with the prefix and insists that there is one, since a missing
            // entry would otherwise pass as one that leaks nothing.
            const auto line = std::find_if(log.cbegin(), log.cend(),
                                           [&](const QString& l) { return l.startsWith(prefix); });
            QVERIFY2(line != log.cend(), qPrintable(prefix));
            QVERIFY2(sizeOnly.match(line->mid(prefix.size())).hasMatch(), qPrintable(*line));
        }
        // Looks for the beginning of the password rather than all of it, so a cut excerpt is found
        // too.
        for (const QString& line : std::as_const(log))
            QVERIFY2(!line.contains("hunter2"), qPrintable(line));
    }

    // The menu may be rebuilt by other actions while a request is out. The delivery has to work on
    // the menu of that moment, not on one it remembered from the start.
    void deliveryAfterARebuiltMenu() {
        server->setAnswerText(QStringLiteral("rebuilt"));
        fake->pasteboard.copyFromElsewhere(QStringLiteral("text"));
        // The starting count, since setupMenu() in init() has already set a menu once.
        const int builds = fake->statusItem.menuSets;
        // A shortcut recorded and a provider chosen while the request runs.
        whileTheRequestWaits(*server, this, [&] {
            // The shortcut is recorded before the provider is chosen, so the rebuild that follows
            // the choice already has the new shortcut at hand.
            fake->shortcuts.setShortcut(QStringLiteral("processText"), QKeySequence("Ctrl+Alt+P"));
            QVERIFY(fake->statusItem.choose(QStringLiteral("Anthropic")));
        });
        delegate->processClipboardText();

        QTRY_VERIFY(!delegate->isAutoProcessing);
        // Built when the run began, after the choice, and at delivery.
        QCOMPARE(fake->statusItem.menuSets, builds + 3);
        QCOMPARE(itemState(fake->statusItem.menu(), "Anthropic"), 1);
        // The new menu's first item gets the title saved when the run began.
        QCOMPARE(fake->statusItem.menu().items.front().title, processTitle);
        QCOMPARE(fake->pasteboard.text, std::optional<QString>("rebuilt"));
        // The request kept the provider of its start.
        QCOMPARE(server->requests().size(), 1);
        // Anthropic is checked in the menu by now, yet the request went to OpenAI's path: a run
        // works on the settings taken at its start.
        QCOMPARE(server->requests()[0].path, "/v1/chat/completions");
        // The rebuilt title shows at the next build.
        delegate->setupMenu();
        // setupMenu() reads the shortcut afresh, so the title saved by the run gives way to the
        // current one.
        QCOMPARE(fake->statusItem.menu().items.front().title, "Process Clipboard (Ctrl+Alt+P)");
    }

    void withoutAMenuTheDefaultTitleIsSaved() {
        // A run that starts before the menu exists saves "Process Clipboard".
        FakeDesktop bare;
        // A second desktop beside the one from init(): its status item is installed, but no menu
        // is set on it. The mock server is the same one.
        bare.statusItem.install();
        bare.credentials.secret = apiKey;
        auto d = bare.makeDelegate();
        d->statusItem = &bare.statusItem;
        server->setAnswerText(QStringLiteral("ok"));
        bare.pasteboard.copyFromElsewhere(QStringLiteral("text"));
        // The menu first comes into being while the request waits, so the delivery has a menu to
        // write its saved title into.
        whileTheRequestWaits(*server, this, [&] { d->setupMenu(); });
        d->processClipboardText();
        // With no menu there is no title to read at the start, which is why the default is saved.
        QVERIFY(!bare.statusItem.hasMenu());
        QTRY_VERIFY(!d->isAutoProcessing);
        // Without "(Not Set)" at the end: the saved default has replaced the title that
        // setupMenu() gave the item.
        QCOMPARE(bare.statusItem.menu().items.front().title, "Process Clipboard");
        QCOMPARE(bare.pasteboard.text, std::optional<QString>("ok"));
    }

    // The delegate is destroyed while its run is open. What the run left on the main queue is then
    // let out and must notice that the delegate is gone instead of using it.
    void aDeliveryAfterTheDelegateIsGoneDoesNothing() {
        fake->credentials.secret.reset();
        fake->pasteboard.copyFromElsewhere(QStringLiteral("text"));
        delegate->processClipboardText();
        delegate.reset();
        flushMainQueue();
        QVERIFY(fake->alerts.shown.isEmpty());
        QVERIFY(!log.join('\n').contains("API ERROR"));
        QCOMPARE(fake->pasteboard.text, std::optional<QString>("text"));
    }

    // ---- Cancel ----

    void cancelFromTheMenu() {
        // The server takes the request and never answers, so the cancel is what ends the run.
        Reply hang;
        hang.mode = MockLlmServer::Mode::Hang;
        server->setDefaultReply(hang);
        const QString copied = QStringLiteral("keep exactly this");
        fake->pasteboard.copyFromElsewhere(copied);
        const qint64 count = fake->pasteboard.count;
        // The cancel item is there during a run and at no other time; it is looked for before,
        // during and after.
        QVERIFY(!findItem(fake->statusItem.menu(), "Cancel Request"));

        delegate->processClipboardText();
        // Waits until the server holds the request, so the cancel hits one that is really under
        // way and not one still being prepared.
        QTRY_COMPARE(server->requests().size(), 1);
        QVERIFY(findItem(fake->statusItem.menu(), "Cancel Request"));
        QCOMPARE(fake->statusItem.menu().items.front().title, "Processing...");

        // Goes through the menu item, so its wiring to the cancel action is covered together with
        // the action.
        QVERIFY(fake->statusItem.choose("Cancel Request"));
        flushMainQueue();
        // A second pass, for whatever the first one has queued in turn.
        flushMainQueue();

        QVERIFY(!delegate->isAutoProcessing);
        QCOMPARE(fake->pasteboard.text, std::optional<QString>(copied));
        QCOMPARE(fake->pasteboard.count, count);
        // Nothing was replaced on the clipboard, so nothing may be kept for Restore.
        QVERIFY(!delegate->previousClipboard);
        QCOMPARE(fake->notifications.titles(),
                 (QStringList{"Processing Text", "Request Cancelled"}));
        QCOMPARE(fake->notifications.requests[1].body, "The clipboard was left as it was.");
        QVERIFY(fake->alerts.shown.isEmpty());
        // Idle again: no pulse, the usual menu, no cancel item.
        QVERIFY(!delegate->processingTimer);
        QVERIFY(!delegate->lastOperationSucceeded);
        QCOMPARE(fake->statusItem.menu().items.front().title, processTitle);
        QVERIFY(!findItem(fake->statusItem.menu(), "Cancel Request"));
        QVERIFY2(log.contains("Request cancelled"), qPrintable(log.join('\n')));
        // A cancel is the user's choice and not an error: neither the API error entries nor a
        // failure toast may appear.
        for (const QString& line : std::as_const(log))
            QVERIFY2(!line.startsWith("API ERROR") && !line.startsWith("API Error") &&
                         !line.startsWith("TOAST: ❌"),
                     qPrintable(line));
        // The next run goes ahead as usual.
        server->setDefaultReply(Reply{});
        server->setAnswerText(QStringLiteral("after the cancel"));
        // A run after a cancelled one starts from a clean state: the busy flag is down and no late
        // outcome of the first run gets in the way.
        delegate->processClipboardText();
        QTRY_COMPARE(fake->pasteboard.text, std::optional<QString>("after the cancel"));
    }

    void cancelBeforeAnImmediateOutcome() {
        // Without a key the outcome is settled before anything is sent and
        // waits on the main queue: a cancel in between still wins.
        fake->credentials.secret.reset();
        qputenv("NUVREL_OPENAI_BASE_URL", "https://llm.example.invalid");
        fake->pasteboard.copyFromElsewhere(QStringLiteral("text"));
        delegate->processClipboardText();
        // Called before the event loop turns, so the run's finished outcome is still waiting when
        // the cancel arrives. The flush then lets out both, and the error must not be shown.
        delegate->cancelRequest();
        flushMainQueue();
        QVERIFY(fake->alerts.shown.isEmpty());
        QVERIFY(!log.join('\n').contains("API ERROR"));
        QCOMPARE(fake->notifications.titles().last(), "Request Cancelled");
    }

    // With no run active a cancel leaves one log line and does not notify, which would suggest
    // that something had been stopped.
    void cancelWithNothingRunning() {
        const qint64 count = fake->pasteboard.count;
        delegate->cancelRequest();
        flushMainQueue();
        QCOMPARE(log, QStringList{"No request is running; nothing to cancel"});
        QVERIFY(fake->notifications.requests.isEmpty());
        QCOMPARE(fake->pasteboard.count, count);
    }

    // ---- Restore ----

    void restoreSwapsBackAndForth() {
        // Restore swaps: it puts back the held text and holds what it replaced. The clipboard goes
        // from answer to draft, to answer, to draft over three calls.
        const QString copied = QStringLiteral("my own draft");
        const QString answer = QStringLiteral("A better draft");
        server->setAnswerText(answer);
        fake->pasteboard.copyFromElsewhere(copied);
        // Before any run there is nothing to put back, so the item is disabled, and choosing a
        // disabled item has no effect.
        QCOMPARE(findItem(fake->statusItem.menu(), "Restore Previous Clipboard")->enabled, false);
        QVERIFY(!fake->statusItem.choose("Restore Previous Clipboard"));

        delegate->processClipboardText();
        QTRY_COMPARE(fake->pasteboard.text, std::optional<QString>(answer));
        QCOMPARE(findItem(fake->statusItem.menu(), "Restore Previous Clipboard")->enabled, true);
        // Marks where the log stands after the run, so that the entries of the three restores can
        // be looked at alone.
        const qsizetype linesBefore = log.size();

        QVERIFY(fake->statusItem.choose("Restore Previous Clipboard"));
        QCOMPARE(fake->pasteboard.text, std::optional<QString>(copied));
        // A restore is a write by the program too, so its count is remembered just like that of an
        // answer.
        QCOMPARE(delegate->lastChangeCount, fake->pasteboard.count);
        QCOMPARE(fake->notifications.titles().last(), "Clipboard Restored");
        QCOMPARE(fake->notifications.requests.last().body,
                 "Your previous text is back on the clipboard.");

        QVERIFY(fake->statusItem.choose("Restore Previous Clipboard"));
        QCOMPARE(fake->pasteboard.text, std::optional<QString>(answer));
        QVERIFY(fake->statusItem.choose("Restore Previous Clipboard"));
        QCOMPARE(fake->pasteboard.text, std::optional<QString>(copied));

        // The held texts never reach the log.
        const QStringList after = log.mid(linesBefore);
        // Three restores give three equal entries and nothing else, so neither the draft nor the
        // answer can have been logged.
        QCOMPARE(after, (QStringList(3, "Clipboard restored")));
        // The program's own write is not taken for a copy.
        delegate->setAutoModeEnabled(true);
        // Calls the clipboard check by hand. Because the remembered count equals the current one,
        // it finds no new copy and captures nothing.
        delegate->checkClipboard();
        flushMainQueue();
        QVERIFY(!fake->notifications.titles().contains("Text Captured"));
        QCOMPARE(log.mid(linesBefore), after);
    }

    // A clipboard that does not take the answer (a compositor refusing the
    // write, a lost connection) is reported, never as a success.
    void anAnswerTheClipboardRefusesIsNoSuccess() {
        // The answer arrives in good order and fails at the last step, the write. The run then has
        // to report like a failed one: an alert, the failure toast, no end sound and no success
        // notification.
        const QString copied = QStringLiteral("what the user copied");
        server->setAnswerText(QStringLiteral("the answer"));
        fake->pasteboard.copyFromElsewhere(copied);
        fake->pasteboard.refusesWrites = true;
        // Sounds are on, so the missing end sound really says that success was not reported.
        delegate->setPlayNotificationSounds(true);

        delegate->processClipboardText();
        QTRY_VERIFY(!delegate->isAutoProcessing);

        QCOMPARE(fake->pasteboard.text, std::optional<QString>(copied));
        QVERIFY(!delegate->lastOperationSucceeded);
        QCOMPARE(fake->alerts.shown.size(), 1);
        QCOMPARE(fake->alerts.shown[0].informativeText,
                 "The answer could not be put on the clipboard.");
        QVERIFY(!fake->notifications.titles().contains("Text Enhanced"));
        // A negative index means the entry is absent; the success toast must not have been logged
        // at any point.
        QVERIFY(logIndex("TOAST: ✅ Text enhanced! Ready to paste.") < 0);
        QVERIFY(logIndex("TOAST: ❌ Error processing text") >= 0);
        QCOMPARE(fake->sounds.played, QStringList{"Tink"});
        QVERIFY(logIndex("CLIPBOARD ERROR: The answer could not be put on the clipboard.") >= 0);
        // Nothing was replaced, so there is nothing to put back.
        QCOMPARE(findItem(fake->statusItem.menu(), "Restore Previous Clipboard")->enabled, false);
        // The write still counts as the program's own.
        QCOMPARE(delegate->lastChangeCount, fake->pasteboard.count);
    }

    // The program's own answer left on a clipboard that missed the user's
    // newer copy is not sent again; a copy of the same text by the user is.
    void theOwnLastAnswerIsNotSentAgain() {
        server->setAnswerText(QStringLiteral("the answer"));
        fake->pasteboard.copyFromElsewhere(QStringLiteral("first copy"));
        delegate->processClipboardText();
        QTRY_VERIFY(!delegate->isAutoProcessing);
        QCOMPARE(server->requests().size(), 1);
        // Makes the fake clipboard report that what it holds is the program's own earlier write.
        fake->pasteboard.staleOwnWrite = true;

        // Refused before a request is made, with an ordinary notification and not an alert, and
        // the busy flag is down when the call returns.
        delegate->processClipboardText();
        QVERIFY(!delegate->isAutoProcessing);
        QCOMPARE(fake->notifications.titles().last(), "Error");
        QCOMPARE(fake->notifications.requests.last().body,
                 "The clipboard still holds Nuvrel's last text. Copy the text to process again.");
        flushMainQueue();
        QCOMPARE(server->requests().size(), 1);

        // The same words, but now copied from elsewhere. Who wrote the clipboard decides, not a
        // comparison of texts, so this one is sent.
        fake->pasteboard.copyFromElsewhere(QStringLiteral("the answer"));
        delegate->processClipboardText();
        QTRY_VERIFY(!delegate->isAutoProcessing);
        QCOMPARE(server->requests().size(), 2);
        QVERIFY(userMessage(server->requests()[1]).endsWith("the answer"));
    }

    // What Restore brings back is what the answer actually replaced, not the text that was sent. A
    // copy made while the request runs would otherwise be lost.
    void restoreGivesBackANewerCopy() {
        server->setAnswerText(QStringLiteral("answer"));
        fake->pasteboard.copyFromElsewhere(QStringLiteral("sent text"));
        whileTheRequestWaits(*server, this, [&] {
            fake->pasteboard.copyFromElsewhere(QStringLiteral("copied meanwhile"));
        });
        delegate->processClipboardText();
        QTRY_COMPARE(fake->pasteboard.text, std::optional<QString>("answer"));
        delegate->restorePreviousClipboard();
        QCOMPARE(fake->pasteboard.text, std::optional<QString>("copied meanwhile"));
    }

    // What the answer replaced comes back in every format it had, byte for
    // byte: the copied text with its image or file list, or an image copied
    // while the request ran, with a password manager's mark where it was.
    void restoreGivesBackEveryFormat_data() {
        using Formats = QList<ClipboardSnapshot::Format>;
        // copiedMeanwhile says whether the row's contents are the ones sent or arrive during the
        // request. An empty optional as text stands for contents without any text, such as an
        // image.
        QTest::addColumn<bool>("copiedMeanwhile");
        QTest::addColumn<std::optional<QString>>("restoredText");
        QTest::addColumn<bool>("secret");
        QTest::addColumn<Formats>("others");
        // The length is given because the bytes include zeros; without it the array would end at
        // the first one.
        const QByteArray png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\x00", 18);
        QTest::newRow("text with HTML") << false << std::optional<QString>("sent text") << false
                                        << Formats{{"text/html", "<b>sent</b> text"}};
        // Two formats for one copied file, both of which must come back, or a file manager could
        // no longer paste it.
        QTest::newRow("text with a file list")
            << false << std::optional<QString>("sent text") << false
            << Formats{{"text/uri-list", "file:///tmp/a%20b.txt\r\n"},
                       {"x-special/gnome-copied-files", "copy\nfile:///tmp/a%20b.txt"}};
        QTest::newRow("image copied meanwhile")
            << true << std::optional<QString>() << false << Formats{{"image/png", png}};
        // The mark has to return together with the text, or a restored password would lose its
        // protection in programs that look for the mark.
        QTest::newRow("password copied meanwhile")
            << true << std::optional<QString>("hunter2") << true << Formats{};
    }
    void restoreGivesBackEveryFormat() {
        QFETCH(bool, copiedMeanwhile);
        QFETCH(std::optional<QString>, restoredText);
        QFETCH(bool, secret);
        using Formats = QList<ClipboardSnapshot::Format>;
        QFETCH(Formats, others);
        server->setAnswerText(QStringLiteral("answer"));
        // Either a plain text is sent and the row's contents replace it during the request, or the
        // row's contents are sent themselves. In both cases they are what the answer overwrites.
        if (copiedMeanwhile) {
            fake->pasteboard.copyFromElsewhere(QStringLiteral("sent text"));
            whileTheRequestWaits(*server, this, [&] {
                fake->pasteboard.copyFromElsewhere(restoredText, secret, others);
            });
        } else {
            fake->pasteboard.copyFromElsewhere(restoredText, secret, others);
        }
        // A second fake clipboard receives the same copy, and its snapshot is the expected value.
        // The expectation so comes from the same code that builds the contents being compared.
        FakePasteboard model; // what the answer replaces
        model.copyFromElsewhere(restoredText, secret, others);
        const ClipboardSnapshot kept = model.contents();
        delegate->processClipboardText();
        QTRY_COMPARE(fake->pasteboard.text, std::optional<QString>("answer"));
        // The answer is written as text alone: formats left over from the copied text would no
        // longer match it.
        QVERIFY(fake->pasteboard.otherFormats.isEmpty());

        delegate->restorePreviousClipboard();
        // Compares names, bytes and order of all formats at once.
        QCOMPARE(fake->pasteboard.contents().formats, kept.formats);
        QCOMPARE(fake->pasteboard.secret, secret);
        QCOMPARE(delegate->lastChangeCount, fake->pasteboard.count);
        // And back to the answer, as with text.
        delegate->restorePreviousClipboard();
        QCOMPARE(fake->pasteboard.text, std::optional<QString>("answer"));
        QVERIFY(fake->pasteboard.otherFormats.isEmpty());
        for (const QString& line : std::as_const(log))
            QVERIFY2(!line.contains("hunter2"), qPrintable(line));
    }

    // An owner slow to hand over its formats holds back the answer, not the
    // program: the answer is written once they are in, and Restore has them.
    void theAnswerWaitsForASlowSnapshot() {
        server->setAnswerText(QStringLiteral("answer"));
        const QList<ClipboardSnapshot::Format> image{{"image/png", "not really a png"}};
        fake->pasteboard.copyFromElsewhere(QStringLiteral("sent text"), false, image);
        // From here on the fake keeps back its answer to a request for the clipboard's formats,
        // like an owner that is slow to respond.
        fake->pasteboard.holdSnapshots = true;
        delegate->processClipboardText();
        // The answer has come back and its delivery has run; the menu, icon
        // and clipboard wait.
        QTRY_VERIFY(std::any_of(log.cbegin(), log.cend(), [](const QString& line) {
            // This entry shows that the answer is in; the two flushes after it give the delivery
            // every chance to write too early.
            return line.startsWith("Raw API response: ");
        }));
        flushMainQueue();
        flushMainQueue();
        QCOMPARE(fake->pasteboard.text, std::optional<QString>("sent text"));
        QVERIFY(delegate->isAutoProcessing);
        // Hands over the held formats, after which the write may go ahead.
        fake->pasteboard.answerHeldSnapshots();
        QTRY_COMPARE(fake->pasteboard.text, std::optional<QString>("answer"));
        QVERIFY(!delegate->isAutoProcessing);
        // Lifted before Restore, which in turn keeps what it replaces and should not have to wait
        // here.
        fake->pasteboard.holdSnapshots = false;
        delegate->restorePreviousClipboard();
        QCOMPARE(fake->pasteboard.otherFormats, image);
        QCOMPARE(fake->pasteboard.text, std::optional<QString>("sent text"));
    }

    // The keyring's answer may travel while the feedback is shown, but the
    // run reports in one order however soon the key comes: feedback first,
    // then the request.
    // A key the keyring hands over without a prompt is asked for before the
    // text comes over; a locked keyring's, once the text is in.
    void theKeyIsAskedForBeforeTheFeedbackAndUsedAfter_data() {
        // Crosses when the keyring answers with whether it is locked. Unlocked, one quiet read
        // brings the key; locked, the quiet read brings none and a second read, which may prompt,
        // follows.
        QTest::addColumn<bool>("keyComesLater");
        QTest::addColumn<bool>("locked");
        QTest::newRow("key at once") << false << false;
        QTest::newRow("key later") << true << false;
        QTest::newRow("locked, key at once") << false << true;
        QTest::newRow("locked, key later") << true << true;
    }
    void theKeyIsAskedForBeforeTheFeedbackAndUsedAfter() {
        QFETCH(bool, keyComesLater);
        QFETCH(bool, locked);
        server->setAnswerText(QStringLiteral("answer"));
        fake->pasteboard.copyFromElsewhere(QStringLiteral("text"));
        fake->credentials.locked = locked;
        fake->credentials.holdReads = keyComesLater;
        // -1 stands for never asked, so the comparisons below fail if no read took place.
        qsizetype notificationsWhenAsked = -1;
        qsizetype logLinesWhenAsked = -1;
        int textReadsWhenAsked = -1;
        // The last read asked is the one that brings the key.
        fake->credentials.onReadAsync = [&] {
            // Every read overwrites these values. With a locked keyring they end up describing the
            // second read, the one made after the text was fetched.
            notificationsWhenAsked = fake->notifications.requests.size();
            logLinesWhenAsked = log.size();
            textReadsWhenAsked = fake->pasteboard.stringReads;
        };
        const qsizetype notificationsBefore = fake->notifications.requests.size();
        const qsizetype logLinesBefore = log.size();
        const int textReadsBefore = fake->pasteboard.stringReads;
        delegate->processClipboardText();
        // Before the run's first line and feedback.
        QCOMPARE(notificationsWhenAsked, notificationsBefore);
        // The last read made so far came before any feedback, even for a locked keyring: the
        // unlock prompt may open before the user is told that processing has begun.
        QCOMPARE(logLinesWhenAsked, logLinesBefore);
        // Reads of the text made before the key was asked for: 0 when unlocked, 1 when locked.
        // With a held keyring the second read has not been made yet, so that check waits for the
        // held answer.
        if (!keyComesLater)
            QCOMPARE(textReadsWhenAsked - textReadsBefore, locked ? 1 : 0);
        QVERIFY(logIndex(QStringLiteral("Processing with OpenAI: text...")) >= logLinesBefore);
        if (keyComesLater) {
            // Feedback has been given, but without the key nothing may go out.
            QVERIFY(server->requests().isEmpty());
            // A locked keyring's answer brings the read that may prompt,
            // itself answered later.
            fake->credentials.answerHeldReads();
            QCOMPARE(textReadsWhenAsked - textReadsBefore, locked ? 1 : 0);
        }
        // One quiet read in every row, and one that may prompt only if the keyring is locked.
        QCOMPARE(fake->credentials.asyncReads, locked ? 1 : 0);
        QCOMPARE(fake->credentials.quietReads, 1);
        QTRY_COMPARE(fake->pasteboard.text, std::optional<QString>("answer"));
        QCOMPARE(server->requests().size(), 1);
        QCOMPARE(server->requests().first().header("Authorization").value_or(QByteArray()),
                 "Bearer " + apiKey.toUtf8());
        const qsizetype toast = logIndex(QStringLiteral("TOAST: Processing text with OpenAI..."));
        // The request's headers are logged after the toast even when the key was there first, and
        // the log shows a placeholder where the key stood.
        const qsizetype header =
            logIndex(QStringLiteral("- Header: Authorization = Bearer [API_KEY]"));
        QVERIFY2(toast >= 0 && header > toast, qPrintable(log.join('\n')));
    }

    // The keyring is asked before the text is read, and the text may turn
    // out empty: the run ends as for no text, and the keyring's late answer
    // sends nothing; a locked keyring's brings no read that may prompt.
    void aKeyThatComesAfterNoTextSendsNothing_data() {
        QTest::addColumn<bool>("locked");
        QTest::newRow("unlocked") << false;
        QTest::newRow("locked") << true;
    }
    void aKeyThatComesAfterNoTextSendsNothing() {
        QFETCH(bool, locked);
        // A text of no length, which ends the run while the keyring's answer is still held back.
        fake->pasteboard.copyFromElsewhere(QString());
        fake->credentials.locked = locked;
        fake->credentials.holdReads = true;
        delegate->processClipboardText();
        // The run is over before the key has come, so the late answer meets a delegate that is
        // idle again.
        QVERIFY(!delegate->isAutoProcessing);
        QCOMPARE(fake->notifications.titles(), QStringList{"Error"});
        QCOMPARE(fake->notifications.requests[0].body, "Clipboard does not contain text");
        QCOMPARE(fake->credentials.heldQuietReads.size(), 1);
        fake->credentials.answerHeldReads();
        // The case waits for something not to happen, so there is no condition to watch for; the
        // event loop simply runs for a fixed 100 ms.
        QTest::qWait(100);
        // For the locked row: the quiet read's empty answer must not lead to the read that may
        // prompt, as no text is left to send.
        QCOMPARE(fake->credentials.asyncReads, 0);
        QVERIFY(server->requests().isEmpty());
        QCOMPARE(fake->notifications.titles(), QStringList{"Error"});
        QCOMPARE(fake->statusItem.menu().items.front().title, processTitle);
        QCOMPARE(fake->pasteboard.text, std::optional<QString>(QString()));
    }

    // The connection is opened while the keyring is asked, and the request
    // goes over it.
    void theConnectionIsReadyBeforeTheKey() {
        server->setAnswerText(QStringLiteral("answer"));
        fake->pasteboard.copyFromElsewhere(QStringLiteral("text"));
        // Holds the key back, so that the connection and the request can be seen as two separate
        // steps.
        fake->credentials.holdReads = true;
        delegate->processClipboardText();
        // A connection without a request: it was opened ahead of the key.
        QTRY_COMPARE(server->connectionCount(), 1);
        QVERIFY(server->requests().isEmpty());
        fake->credentials.answerHeldReads();
        QTRY_COMPARE(fake->pasteboard.text, std::optional<QString>("answer"));
        QCOMPARE(server->requests().size(), 1);
        // Still one connection after the answer, so the request used the one opened early and did
        // not open another.
        QCOMPARE(server->connectionCount(), 1);
    }

    // Fetching the text from its owner again costs a whole transfer (tens of
    // milliseconds for a megabyte): while nothing was copied since the run
    // read it, the answer replaces the text the run already holds.
    void anUnchangedClipboardIsReadOnce() {
        server->setAnswerText(QStringLiteral("answer"));
        fake->pasteboard.copyFromElsewhere(QStringLiteral("sent text"));
        // Taken after the copy, so the difference counts the reads of this run alone.
        const int readsBefore = fake->pasteboard.stringReads;
        delegate->processClipboardText();
        QTRY_COMPARE(fake->pasteboard.text, std::optional<QString>("answer"));
        QCOMPARE(fake->pasteboard.stringReads - readsBefore, 1);
        // The text comes back although it was read just once, so the run's own copy of it is what
        // Restore was given.
        delegate->restorePreviousClipboard();
        QCOMPARE(fake->pasteboard.text, std::optional<QString>("sent text"));
        // Not held after the run.
        QVERIFY(!delegate->runSnapshot);
    }

    void aFailedRunKeepsWhatThereIsToRestore() {
        server->setAnswerText(QStringLiteral("first answer"));
        fake->pasteboard.copyFromElsewhere(QStringLiteral("first"));
        delegate->processClipboardText();
        QTRY_COMPARE(fake->pasteboard.text, std::optional<QString>("first answer"));
        // The first run has left something to restore; from now on the server answers with an
        // error.
        server->setDefaultReply(replyWith(500, R"({"error":{"message":"down"}})"));
        // Sends the first answer, which is on the clipboard now. A text of the program's own is
        // turned away when the clipboard reports it as stale, which the fake does not do here.
        delegate->processClipboardText();
        QTRY_VERIFY(!delegate->isAutoProcessing);
        QCOMPARE(fake->pasteboard.text, std::optional<QString>("first answer"));
        // The failed run replaced nothing, so the text held since the first run must still be
        // there. Had it been overwritten, this would give back the first answer.
        delegate->restorePreviousClipboard();
        QCOMPARE(fake->pasteboard.text, std::optional<QString>("first"));
    }

    // Called directly, as the menu item is disabled in this state: one log line, no write and no
    // notification.
    void nothingToRestore() {
        const qint64 count = fake->pasteboard.count;
        delegate->restorePreviousClipboard();
        QCOMPARE(log, QStringList{"No previous clipboard text to restore"});
        QCOMPARE(fake->pasteboard.count, count);
        QVERIFY(fake->notifications.requests.isEmpty());
    }

    // ---- A prompt's own shortcut ----

    void aPromptShortcutRunsThatPrompt() {
        // Runs a prompt other than the selected one through its own shortcut. The request uses
        // that prompt, while the selection, the last used prompt and the checkmark stay with the
        // first.
        const Prompt selected = Prompt::make(QStringLiteral("Polish"), QStringLiteral("POLISH IT"));
        const Prompt other =
            Prompt::make(QStringLiteral("Pirate"), QStringLiteral("TALK LIKE A PIRATE"));
        delegate->prompts = {selected, other};
        delegate->setSelectedPromptId(selected.idText());
        delegate->setLastUsedPrompt(selected.text);
        // A prompt's shortcut is stored under a name built from its id, so it survives a change of
        // the prompt's name. The check that follows pins the id's letters as upper case, because
        // another case would be another shortcut.
        const QString name = "prompt_" + other.idText();
        QCOMPARE(name, "prompt_" + other.idText().toUpper());
        fake->shortcuts.setShortcut(name, QKeySequence("Ctrl+Alt+9"));
        delegate->registerPromptShortcuts();
        delegate->registerPromptShortcuts(); // a second call adds no second handler
        // With two handlers one press would queue the prompt twice, and the user would see a
        // refusal after every start.
        QCOMPARE(fake->shortcuts.handlers.value(name).size(), 1);
        server->setAnswerText(QStringLiteral("Arr"));
        fake->pasteboard.copyFromElsewhere(QStringLiteral("hello there"));

        fake->shortcuts.release(name);

        QTRY_COMPARE(fake->pasteboard.text, std::optional<QString>("Arr"));
        QCOMPARE(server->requests().size(), 1);
        // Both prompts' texts are looked for, so a request that carried the selected prompt as
        // well would fail.
        const QString sent = userMessage(server->requests()[0]);
        QVERIFY2(sent.contains("TALK LIKE A PIRATE"), qPrintable(sent));
        QVERIFY(!sent.contains("POLISH IT"));
        // The selection is as it was.
        QCOMPARE(delegate->selectedPromptId(), selected.idText());
        QCOMPARE(delegate->lastUsedPrompt(), selected.text);
        QCOMPARE(itemState(fake->statusItem.menu(), "Polish"), 1);
        // Every report of the run names the prompt.
        QCOMPARE(fake->notifications.requests[0].body,
                 "Nuvrel is enhancing your text with OpenAI using \"Pirate\"...");
        QVERIFY(log.contains("Processing with OpenAI using \"Pirate\": hello there..."));
        QVERIFY(log.contains("TOAST: Processing text with OpenAI using \"Pirate\"..."));
    }

    void aShortcutOfAPromptGoneDoesNothing() {
        // Made here but never added to the delegate: a well-formed id that matches no stored
        // prompt, as when a prompt is deleted and its shortcut is still pressed.
        const Prompt prompt = Prompt::make(QStringLiteral("Gone"), QStringLiteral("text"));
        delegate->processWithPrompt(prompt.idText());
        // The flush comes before the checks, so that a run queued in spite of the unknown id would
        // be seen.
        flushMainQueue();
        QVERIFY(!delegate->isAutoProcessing);
        QVERIFY(server->requests().isEmpty());
        QCOMPARE(log, QStringList{"No prompt with the id " + prompt.idText()});
    }

    // Calls makeProcessingSettings() directly and starts no run. The values differ from the usual
    // ones, so a field left at its default or mixed up with another shows.
    void theSnapshotHoldsTheCurrentSettings() {
        const Prompt prompt = Prompt::make(QStringLiteral("Formal"), QStringLiteral("Be formal."));
        delegate->prompts = {prompt};
        delegate->setSelectedPromptId(prompt.idText());
        delegate->setLastUsedPrompt(QStringLiteral("Be formal."));
        delegate->setSelectedLanguageRaw(QStringLiteral("German"));
        delegate->setSelectedProviderRaw(QStringLiteral("Anthropic"));
        // The blanks around the name are kept in the settings; the snapshot passes on what is
        // stored and does not tidy it.
        delegate->setCustomModel(QStringLiteral(" claude-3-opus "));

        const ProcessingSettings s = delegate->makeProcessingSettings();

        QCOMPARE(s.prompts.size(), 1);
        QCOMPARE(s.prompts[0].idText(), prompt.idText());
        QCOMPARE(s.prompts[0].text, prompt.text);
        QCOMPARE(s.selectedPromptId, prompt.idText());
        QCOMPARE(s.lastUsedPrompt, "Be formal.");
        QCOMPARE(s.selectedLanguageRaw, "German");
        QCOMPARE(s.selectedProviderRaw, "Anthropic");
        QCOMPARE(s.apiKey, apiKey);
        QCOMPARE(s.customModel, " claude-3-opus ");
    }

    // A stored name that matches no provider exactly falls back to OpenAI. The text shown and the
    // address asked must agree on that, so the path is checked along with the name.
    void theProgressTextsNameTheProvider_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("Anthropic") << "Anthropic"
                                   << "Anthropic" << QByteArray("/v1/messages");
        QTest::newRow("unknown name") << "anthropic"
                                      << "OpenAI" << QByteArray("/v1/chat/completions");
    }
    void theProgressTextsNameTheProvider() {
        QFETCH(QString, stored);
        QFETCH(QString, name);
        QFETCH(QByteArray, path);
        delegate->setSelectedProviderRaw(stored);
        server->setAnswerText(QStringLiteral("fine"));
        fake->pasteboard.copyFromElsewhere(QStringLiteral("text"));
        delegate->processClipboardText();
        // value(0) gives an empty entry when there is no notification, so the comparison fails in
        // the ordinary way where an index out of range would stop the program.
        QCOMPARE(fake->notifications.requests.value(0).body,
                 "Nuvrel is enhancing your text with " + name + "...");
        QVERIFY(log.contains("Processing with " + name + ": text..."));
        QVERIFY(log.contains("TOAST: Processing text with " + name + "..."));
        QTRY_VERIFY(!delegate->isAutoProcessing);
        QCOMPARE(server->requests().size(), 1);
        QCOMPARE(server->requests()[0].path, path);
    }
};

// Creates a full application object, unlike the menu model's test. The slots run in one process,
// one after another, and the moc include below is needed for the Q_OBJECT class defined above.
QTEST_MAIN(TestProcessingRun)
#include "test_processing_run.moc"
