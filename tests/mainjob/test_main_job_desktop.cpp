// The real program on a private X desktop, driven from outside like a person:
// copy with xclip, press the shortcut with xdotool or run `nuvrel --process`,
// read the clipboard back. The language-model service is the mock server and
// the notification server the fake one, both in this process.

#include "fake_notification_server.h"
#include "fakes/desktop_support.h"
#include "mock_llm_server.h"

#include <QDBusConnection>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QUuid>
#include <QtTest>

namespace {

using namespace desktop_support;

bool pressProcessShortcut() {
    return xdotool({"key", "--clearmodifiers", "ctrl+alt+p"});
}

} // namespace

class TestMainJobDesktop : public QObject {
    Q_OBJECT

    const QString apiKey = QStringLiteral("sk-e2e-") + QUuid::createUuid().toString(QUuid::Id128);
    const QString nuvrel = QStringLiteral(NUVREL_BINARY);
    MockLlmServer mock;
    std::unique_ptr<FakeNotificationServer> notifications;
    QProcess program;
    QStringList log;     // since the current test function began
    QStringList fullLog; // since launch
    QByteArray partialLine;

    void readLog() {
        const QStringList lines = takeLines(program, partialLine);
        log << lines;
        fullLog << lines;
    }
    bool logHas(const QString& line) const { return log.contains(line); }
    void checkRequest(const MockLlmServer::Request& request, const QString& copied) {
        QCOMPARE(request.method, "POST");
        QCOMPARE(request.path, "/v1/chat/completions");
        QCOMPARE(request.header("authorization"),
                 std::optional<QByteArray>("Bearer " + apiKey.toUtf8()));
        QCOMPARE(request.header("content-type"), std::optional<QByteArray>("application/json"));
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        QCOMPARE(body.value("model").toString(), "gpt-4o");
        QCOMPARE(body.value("max_tokens").toInt(), 4000);
        QCOMPARE(body.value("temperature").toDouble(), 0.7);
        const QJsonArray messages = body.value("messages").toArray();
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].toObject().value("role").toString(), "user");
        const QString content = messages[0].toObject().value("content").toString();
        // The seeded default prompt leads the single user message.
        QVERIFY(content.startsWith("SYSTEM INSTRUCTION: "));
        QVERIFY(content.contains(
            "\n\nImprove the following text while maintaining its original meaning.\n\n"));
        QVERIFY(content.endsWith(copied));
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariable("NUVREL_IN_TEST_DESKTOP") == "1",
                 "run under scripts/test-desktop.sh");
        QVERIFY(mock.listen());
        notifications = std::make_unique<FakeNotificationServer>(QDBusConnection::sessionBus());
        QVERIFY(notifications->start());

        // The key in the keyring, the shortcut in the preferences file.
        QVERIFY(storeApiKey(apiKey));
        QVERIFY(writePreferences({{"shortcuts/processText", "Ctrl+Alt+P"}}));
        QVERIFY(primeXTestKeyboard());

        program.setProcessEnvironment(environmentWithService(mock.baseUrl()));
        connect(&program, &QProcess::readyReadStandardOutput, this, [this] { readLog(); });
        // The first start listens for commands before it launches; a second
        // start made earlier could take the first one's place.
        QVERIFY(launchListening(program, nuvrel));
        QCOMPARE(program.state(), QProcess::Running);
        // A plain second start is answered only once the first has launched.
        const Finished second = run(nuvrel, {});
        readLog();
        QVERIFY2(
            second.ok && second.exitCode == 0,
            qPrintable(QString::fromUtf8(second.err) + "\nprogram log:\n" + fullLog.join('\n')));
        QVERIFY(second.out.contains("already running"));
        QCOMPARE(program.state(), QProcess::Running);
    }

    void init() {
        QCOMPARE(program.state(), QProcess::Running);
        mock.reset();
        notifications->clear();
        log.clear();
    }

    void theShortcutEnhancesTheClipboard() {
        const QString copied = QStringLiteral("this sentence could read better, could it not");
        const QString answer = QStringLiteral("This sentence could read better, couldn't it?");
        mock.setAnswerText(answer);
        QVERIFY(copy(copied));

        QVERIFY(pressProcessShortcut());

        QTRY_COMPARE_WITH_TIMEOUT(clipboardText(), std::optional<QString>(answer), uiTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(notifications->summaries(),
                                  (QStringList{"Processing Text", "Text Enhanced"}), uiTimeout);
        QCOMPARE(notifications->bodiesOf("Text Enhanced"),
                 QStringList{"Enhanced text is now on your clipboard. Use Ctrl+V to paste it."});
        QCOMPARE(mock.requests().size(), 1);
        checkRequest(mock.requests()[0], copied);
        QTRY_VERIFY_WITH_TIMEOUT(logHas("API returned 45 characters"), uiTimeout);
        QVERIFY(logHas("Processing with OpenAI: this sentence could read bette..."));
    }

    void theRemoteCommandEnhancesTheClipboard() {
        const QString copied = QStringLiteral("Grüße aus Köln 👋");
        const QString answer = QStringLiteral("Greetings from Cologne 👋");
        mock.setAnswerText(answer);
        QVERIFY(copy(copied));

        QVERIFY(remoteCommand(nuvrel, "--process"));

        QTRY_COMPARE_WITH_TIMEOUT(clipboardText(), std::optional<QString>(answer), uiTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(notifications->summaries(),
                                  (QStringList{"Processing Text", "Text Enhanced"}), uiTimeout);
        QCOMPARE(mock.requests().size(), 1);
        checkRequest(mock.requests()[0], copied);
        QVERIFY(logHas("Processing with OpenAI: " + copied + "..."));
    }

    void aFailedRequestLeavesTheClipboardAlone() {
        MockLlmServer::Reply refusal;
        refusal.status = 401;
        refusal.body = R"({"error":{"message":"Incorrect API key provided"}})";
        mock.setDefaultReply(refusal);
        const QString copied = QStringLiteral("my own words, keep them");
        QVERIFY(copy(copied));

        QVERIFY(remoteCommand(nuvrel, "--process"));

        // The alert is the program's only visible window here.
        QString alertWindow;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const Finished f = run("xdotool", {"search", "--onlyvisible", "--class", "nuvrel"});
                alertWindow = QString::fromUtf8(f.out).trimmed().section('\n', 0, 0);
                return f.ok && f.exitCode == 0 && !alertWindow.isEmpty();
            }(),
            uiTimeout);
        // The description spans lines, and so does its log line.
        QVERIFY(log.join('\n').contains(
            "API ERROR: API Error: Incorrect API key provided\n\nDetailed error: " +
            QString::fromUtf8(*refusal.body)));
        // The error toast waits for the alert.
        QVERIFY(!logHas("TOAST: ❌ Error processing text"));

        QVERIFY(run("xdotool", {"windowfocus", "--sync", alertWindow}).ok);
        QVERIFY(run("xdotool", {"key", "Return"}).ok);
        QTRY_VERIFY_WITH_TIMEOUT(logHas("TOAST: ❌ Error processing text"), uiTimeout);

        QCOMPARE(clipboardText(), std::optional<QString>(copied));
        QCOMPARE(notifications->summaries(), QStringList{"Processing Text"});
        QCOMPARE(mock.requests().size(), 1);
    }

    void autoModeAnnouncesCopiedTextOnly() {
        const QString answer = QStringLiteral("An enhanced answer that nobody copied");
        mock.setAnswerText(answer);
        QVERIFY(remoteCommand(nuvrel, "--toggle-auto-mode"));
        QTRY_COMPARE_WITH_TIMEOUT(notifications->summaries(),
                                  QStringList{"Nuvrel Auto Mode Enabled"}, uiTimeout);

        QVERIFY(copy(QStringLiteral("first copy in auto mode")));
        QTRY_COMPARE_WITH_TIMEOUT(notifications->bodiesOf("Text Captured"),
                                  QStringList{"Press Ctrl+Alt+P to enhance this text."}, uiTimeout);

        QVERIFY(pressProcessShortcut());
        QTRY_COMPARE_WITH_TIMEOUT(clipboardText(), std::optional<QString>(answer), uiTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(notifications->summaries().contains("Text Enhanced"), uiTimeout);

        // A later copy is announced; the program's own write before it never was.
        QVERIFY(copy(QStringLiteral("second copy in auto mode")));
        QTRY_COMPARE_WITH_TIMEOUT(notifications->bodiesOf("Text Captured").size(), 2, uiTimeout);
        QVERIFY(logHas("Clipboard changed: second copy in auto mode..."));
        for (const QString& line : std::as_const(log))
            QVERIFY2(!line.startsWith("Clipboard changed: An enhanced answer"), qPrintable(line));

        QVERIFY(remoteCommand(nuvrel, "--toggle-auto-mode"));
        QTRY_VERIFY_WITH_TIMEOUT(notifications->summaries().contains("Nuvrel Auto Mode Disabled"),
                                 uiTimeout);
    }

    void cancelDuringADelayedAnswer() {
        MockLlmServer::Reply slow;
        slow.delayMs = 60000;
        mock.setDefaultReply(slow);
        const QString copied = QStringLiteral("left alone by a cancel");
        QVERIFY(copy(copied));

        QVERIFY(remoteCommand(nuvrel, "--process"));
        QTRY_COMPARE_WITH_TIMEOUT(mock.requests().size(), 1, uiTimeout);
        QVERIFY(remoteCommand(nuvrel, "--cancel"));

        QTRY_VERIFY_WITH_TIMEOUT(logHas("Request cancelled"), uiTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(notifications->summaries(),
                                  (QStringList{"Processing Text", "Request Cancelled"}), uiTimeout);
        QCOMPARE(notifications->bodiesOf("Request Cancelled"),
                 QStringList{"The clipboard was left as it was."});
        QCOMPARE(clipboardText(), std::optional<QString>(copied));

        // Nothing runs any more: a second cancel only says so.
        QVERIFY(remoteCommand(nuvrel, "--cancel"));
        QTRY_VERIFY_WITH_TIMEOUT(logHas("No request is running; nothing to cancel"), uiTimeout);
        for (const QString& line : std::as_const(log))
            QVERIFY2(!line.startsWith("API ERROR") && !line.startsWith("API Error"),
                     qPrintable(line));
        QCOMPARE(notifications->summaries(), (QStringList{"Processing Text", "Request Cancelled"}));
    }

    void restoreAndSwapBack() {
        const QString copied = QStringLiteral("my draft, as I wrote it");
        const QString answer = QStringLiteral("My draft, as I meant it.");
        mock.setAnswerText(answer);
        QVERIFY(remoteCommand(nuvrel, "--toggle-auto-mode"));
        QTRY_VERIFY_WITH_TIMEOUT(notifications->summaries().contains("Nuvrel Auto Mode Enabled"),
                                 uiTimeout);
        QVERIFY(copy(copied));
        QTRY_COMPARE_WITH_TIMEOUT(notifications->bodiesOf("Text Captured").size(), 1, uiTimeout);

        QVERIFY(remoteCommand(nuvrel, "--process"));
        QTRY_COMPARE_WITH_TIMEOUT(clipboardText(), std::optional<QString>(answer), uiTimeout);

        QVERIFY(remoteCommand(nuvrel, "--restore-clipboard"));
        QTRY_COMPARE_WITH_TIMEOUT(clipboardText(), std::optional<QString>(copied), uiTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(notifications->bodiesOf("Clipboard Restored"),
                                  QStringList{"Your previous text is back on the clipboard."},
                                  uiTimeout);

        QVERIFY(remoteCommand(nuvrel, "--restore-clipboard"));
        QTRY_COMPARE_WITH_TIMEOUT(clipboardText(), std::optional<QString>(answer), uiTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(notifications->bodiesOf("Clipboard Restored").size(), 2,
                                  uiTimeout);

        // Only a copy of the user's own is announced, never a restore.
        QVERIFY(copy(QStringLiteral("a fresh copy after the restores")));
        QTRY_COMPARE_WITH_TIMEOUT(notifications->bodiesOf("Text Captured").size(), 2, uiTimeout);
        QCOMPARE(log.filter("Clipboard changed: ").size(), 2);

        QVERIFY(remoteCommand(nuvrel, "--toggle-auto-mode"));
        QTRY_VERIFY_WITH_TIMEOUT(notifications->summaries().contains("Nuvrel Auto Mode Disabled"),
                                 uiTimeout);
    }

    // The owner of the clipboard exits and another program offers the same
    // text (as a clipboard manager does): nothing new was copied.
    void sameTextTakenOverIsNotAnnouncedAgain() {
        const int enabled = notifications->bodiesOf("Nuvrel Auto Mode Enabled").size();
        const int disabled = notifications->bodiesOf("Nuvrel Auto Mode Disabled").size();
        QVERIFY(remoteCommand(nuvrel, "--toggle-auto-mode"));
        QTRY_COMPARE_WITH_TIMEOUT(notifications->bodiesOf("Nuvrel Auto Mode Enabled").size(),
                                  enabled + 1, uiTimeout);
        const int before = notifications->bodiesOf("Text Captured").size();
        const QString same = QStringLiteral("the same text, offered twice");

        QProcess owner; // in the foreground, so the test can end it
        owner.setStandardOutputFile(QProcess::nullDevice());
        owner.setStandardErrorFile(QProcess::nullDevice());
        owner.start(QStringLiteral("xclip"), {"-quiet", "-selection", "clipboard", "-i"});
        QVERIFY(owner.waitForStarted(uiTimeout));
        owner.write(same.toUtf8());
        owner.closeWriteChannel();
        QTRY_COMPARE_WITH_TIMEOUT(clipboardText(), std::optional<QString>(same), uiTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(notifications->bodiesOf("Text Captured").size(), before + 1,
                                  uiTimeout);

        owner.terminate();
        QVERIFY(owner.waitForFinished(uiTimeout));
        // The watcher looks only at the latest text: the marker must come
        // after the program has read the second offer, or the offer would go
        // unseen whatever the program did with it. Its owner says each time
        // it has handed over its text (a request for the list of formats is
        // not counted); this test reads nothing from it, so the one transfer
        // is the program's. A read by this test would count too and let the
        // marker come before the program had looked.
        QProcess taker;
        taker.setProcessChannelMode(QProcess::MergedChannels);
        taker.start(QStringLiteral("xclip"),
                    {"-verbose", "-quiet", "-selection", "clipboard", "-i"});
        QVERIFY(taker.waitForStarted(uiTimeout));
        taker.write(same.toUtf8());
        taker.closeWriteChannel();
        QByteArray said;
        const auto served = [&] {
            said += taker.readAll();
            return said.count("Waiting for selection request number ") - 1;
        };
        QTRY_VERIFY_WITH_TIMEOUT(served() >= 1, uiTimeout);
        // A different text afterwards marks the point by which the second
        // offer has certainly been seen.
        QVERIFY(copy(QStringLiteral("a marker copied afterwards")));
        // xclip ends when it loses the clipboard.
        QTRY_COMPARE_WITH_TIMEOUT(taker.state(), QProcess::NotRunning, uiTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(logHas("Clipboard changed: a marker copied afterwards..."),
                                 uiTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(notifications->bodiesOf("Text Captured").size(), before + 2,
                                  uiTimeout);
        QCOMPARE(log.count("Clipboard changed: the same text, offered twice..."), 1);

        QVERIFY(remoteCommand(nuvrel, "--toggle-auto-mode"));
        QTRY_COMPARE_WITH_TIMEOUT(notifications->bodiesOf("Nuvrel Auto Mode Disabled").size(),
                                  disabled + 1, uiTimeout);
    }

    void cleanupTestCase() {
        // Still running after every test, and quits cleanly: a crash or a
        // sanitizer's report from the real program fails the test.
        QCOMPARE(program.state(), QProcess::Running);
        const Finished quit = run(nuvrel, {"--quit"});
        QVERIFY2(quit.ok && quit.exitCode == 0, quit.err.constData());
        const QString ended = endedCleanly(program);
        QVERIFY2(ended.isEmpty(), qPrintable(ended));
        readLog();
        QVERIFY(!fullLog.isEmpty());
        for (const QString& line : std::as_const(fullLog))
            QVERIFY2(!line.contains(apiKey), "the key reached the log");
    }
};

QTEST_GUILESS_MAIN(TestMainJobDesktop)
#include "test_main_job_desktop.moc"
