// The review window of the real program on a private X desktop, driven from
// outside like a person: a window of another program has the keyboard, the
// run starts with `nuvrel --process` or `nuvrel --ask`, keys go to the review
// window with xdotool, and the clipboard is read back with xclip. The
// service is the mock server, streaming its answers; "Replace the Selection"
// is on throughout, so a window with nothing selected shows the clipboard's
// path. Run once with no window manager and once under openbox
// (NUVREL_TEST_WM=openbox).

#include "fake_notification_server.h"
#include "fakes/desktop_support.h"
#include "mock_service.h"
#include "platform/linux/xtest_key_sender.h"

#include <QDBusConnection>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QUuid>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

using namespace desktop_support;

const QString selected = QStringLiteral("the sentense in the editor");
const QString copied = QStringLiteral("the words the user copied");

// What another program pastes, in one format, byte for byte.
QByteArray pasted(const QString& type) {
    const Finished f = run(QStringLiteral("xclip"), {"-selection", "clipboard", "-o", "-t", type});
    return f.ok && f.exitCode == 0 ? f.out : QByteArray("<nothing>");
}

} // namespace

class TestReviewDesktop : public QObject {
    Q_OBJECT

    const QString apiKey =
        QStringLiteral("sk-review-") + QUuid::createUuid().toString(QUuid::Id128);
    const QString nuvrel = QStringLiteral(NUVREL_BINARY);
    MockLlmServer mock;
    std::unique_ptr<FakeNotificationServer> notifications;
    std::unique_ptr<XTestKeySender> keys;
    std::unique_ptr<QProcess> windowManager;
    QProcess program;
    QStringList log;
    QByteArray partialLine;
    std::vector<std::unique_ptr<QProcess>> targets;
    // How much of the current answer the mock server has streamed.
    qsizetype sent = 0;
    QHash<QProcess*, QString> targetTexts;

    bool underOpenbox() const { return qgetenv("NUVREL_TEST_WM") == "openbox"; }

    void readLog() { log << takeLines(program, partialLine); }
    bool logHas(const QString& line) const { return log.contains(line); }

    // The last text a replace_target window reported.
    QString targetText(QProcess* target) {
        QString& last = targetTexts[target];
        while (target->canReadLine()) {
            const QByteArray line = target->readLine().trimmed();
            if (line.startsWith("TEXT "))
                last = QJsonDocument::fromJson(line.mid(5)).array().at(0).toString();
        }
        return last;
    }

    bool hasKeyboard(const QString& windowClass) {
        return keys->activeWindow().windowClass.contains(windowClass, Qt::CaseInsensitive);
    }

    // A line field of another program with `text` in it, selected or not,
    // with the keyboard.
    QProcess* startTarget(const QString& text, bool select) {
        auto p = std::make_unique<QProcess>();
        QStringList args{"line", text};
        if (!select)
            args << "--no-select";
        p->start(QStringLiteral(REPLACE_TARGET), args);
        if (!p->waitForStarted(uiTimeout) ||
            !QTest::qWaitFor([&] { return p->canReadLine(); }, uiTimeout) ||
            p->readLine().trimmed() != "READY")
            return nullptr;
        const QString how = underOpenbox() ? "windowactivate" : "windowfocus";
        if (!QTest::qWaitFor(
                [&] {
                    if (hasKeyboard("replace_target"))
                        return true;
                    xdotool({"search", "--onlyvisible", "--class", "replace_target", how});
                    return false;
                },
                uiTimeout))
            return nullptr;
        targets.push_back(std::move(p));
        return targets.back().get();
    }

    // The review window, once it is shown and has the keyboard.
    bool reviewWindowHasTheKeyboard() {
        return QTest::qWaitFor([&] { return hasKeyboard("nuvrel"); }, uiTimeout);
    }
    bool reviewWindowIsGone() {
        return QTest::qWaitFor(
            [&] {
                const Finished f =
                    run("xdotool", {"search", "--onlyvisible", "--name", "^Nuvrel$"});
                return f.ok && f.exitCode != 0;
            },
            uiTimeout);
    }

    // What the answer view shows now: everything in it selected and copied
    // with the window's own Ctrl+C.
    QString shownAnswer() {
        if (!xdotool({"key", "--clearmodifiers", "ctrl+a"}) ||
            !xdotool({"key", "--clearmodifiers", "ctrl+c"}))
            return "<keys not sent>";
        const std::optional<QString> text = clipboardText();
        return text.value_or("<nothing>");
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariable("NUVREL_IN_TEST_DESKTOP") == "1",
                 "run under scripts/test-desktop.sh");
        QVERIFY(mock.listen());
        connect(&mock, &MockLlmServer::streamTextSent, this, [this](qsizetype n) { sent = n; });
        notifications = std::make_unique<FakeNotificationServer>(QDBusConnection::sessionBus());
        QVERIFY(notifications->start());
        keys = std::make_unique<XTestKeySender>();
        QVERIFY(keys->canSendKeys());
        if (underOpenbox()) {
            windowManager = startOpenbox();
            QVERIFY(windowManager);
        }

        QVERIFY(storeApiKey(apiKey));
        QVERIFY(writePreferences({{"reviewAnswers", true}, {"replaceSelection", true}}));
        QVERIFY(primeXTestKeyboard());

        program.setProcessEnvironment(environmentWithService(mock.baseUrl()));
        connect(&program, &QProcess::readyReadStandardOutput, this, [this] { readLog(); });
        QVERIFY(launchListening(program, nuvrel));
        QCOMPARE(program.state(), QProcess::Running);
        // Answered once the program has launched.
        QVERIFY(run(nuvrel, {}).out.contains("already running"));
    }

    void cleanupTestCase() {
        if (program.state() == QProcess::Running) {
            QVERIFY(remoteCommand(nuvrel, "--quit"));
            const QString ended = endedCleanly(program);
            QVERIFY2(ended.isEmpty(), qPrintable(ended));
        }
        // The key never reached the log.
        readLog();
        for (const QString& line : std::as_const(log))
            QVERIFY2(!line.contains(apiKey), qPrintable(line));
        if (windowManager) {
            windowManager->terminate();
            windowManager->waitForFinished(5000);
        }
    }

    void init() {
        QCOMPARE(program.state(), QProcess::Running);
        mock.reset();
        sent = 0;
        notifications->clear();
        log.clear();
    }

    void cleanup() {
        for (auto& p : targets) {
            p->kill();
            p->waitForFinished(5000);
        }
        targets.clear();
        targetTexts.clear();
        // A window a failed check left open.
        xdotool({"search", "--onlyvisible", "--name", "^Nuvrel$", "windowclose"});
    }

    // The answer fills in while the request runs; nothing reaches the
    // clipboard until Copy, and the keyboard goes back to the window the
    // user came from.
    void theAnswerGrowsAndCopyWritesIt() {
        const QString answer = QStringLiteral("One, two, three, four, five, six, seven, eight.");
        mock.setAnswerText(answer);
        MockLlmServer::Reply paced;
        paced.chunkChars = 6;
        paced.chunkMs = 700;
        mock.setDefaultReply(paced);
        QVERIFY(copy(copied));
        QProcess* from = startTarget("nothing selected here", false);
        QVERIFY(from);

        QVERIFY(remoteCommand(nuvrel, "--process"));
        QVERIFY(reviewWindowHasTheKeyboard());
        QTRY_VERIFY_WITH_TIMEOUT(sent > 0, uiTimeout);
        // Running, and the clipboard is the user's.
        QCOMPARE(clipboardText(), std::optional<QString>(copied));
        QCOMPARE(mock.requests().size(), 1);
        QVERIFY(userMessage(mock.requests()[0]).endsWith(copied));
        QVERIFY(QJsonDocument::fromJson(mock.requests()[0].body).object().value("stream").toBool());

        // The answer view has the keyboard from here: Tab from the field.
        QVERIFY(xdotool({"key", "Tab"}));
        QStringList seen;
        while (sent < answer.size()) {
            const QString shown = shownAnswer();
            if (sent >= answer.size())
                break; // the last piece may be in already
            QVERIFY2(answer.startsWith(shown), qPrintable(shown));
            if (!shown.isEmpty() && (seen.isEmpty() || seen.last() != shown))
                seen << shown;
        }
        // At least two different parts, each longer than the one before.
        QVERIFY2(seen.size() >= 2, qPrintable(seen.join(" | ")));
        for (qsizetype i = 1; i < seen.size(); ++i)
            QVERIFY(seen[i].size() > seen[i - 1].size());

        QTRY_VERIFY_WITH_TIMEOUT(
            logHas(QStringLiteral("API returned %1 characters").arg(answer.size())), uiTimeout);
        // The copies above wrote the clipboard; another program's copy now,
        // so that only Copy can put the answer back on it.
        QVERIFY(copy(copied));
        QVERIFY(xdotool({"key", "--clearmodifiers", "ctrl+Return"}));
        QTRY_COMPARE_WITH_TIMEOUT(clipboardText(), std::optional<QString>(answer), uiTimeout);
        QVERIFY(reviewWindowIsGone());
        QTRY_VERIFY_WITH_TIMEOUT(hasKeyboard("replace_target"), uiTimeout);
        QCOMPARE(targetText(from), QString()); // never typed into
    }

    // Escape ends a stream that stalls; nothing was written anywhere.
    void escapeCancelsAStalledStream() {
        mock.setAnswerText("a partial answer that never ends");
        MockLlmServer::Reply stall;
        stall.chunkChars = 4;
        stall.stallAfterChunks = 2;
        mock.setDefaultReply(stall);
        QVERIFY(copy(copied));
        QProcess* from = startTarget("nothing selected here", false);
        QVERIFY(from);

        QVERIFY(remoteCommand(nuvrel, "--ask"));
        QVERIFY(reviewWindowHasTheKeyboard());
        QVERIFY(xdotool({"key", "Return"})); // an empty field: the prompt it is
        QTRY_COMPARE_WITH_TIMEOUT(sent, qsizetype(8), uiTimeout);
        QVERIFY(xdotool({"key", "Escape"}));
        QVERIFY(reviewWindowIsGone());
        QTRY_VERIFY_WITH_TIMEOUT(logHas("Request cancelled"), uiTimeout);
        QCOMPARE(clipboardText(), std::optional<QString>(copied));
        QTRY_VERIFY_WITH_TIMEOUT(hasKeyboard("replace_target"), uiTimeout);
        QVERIFY(!log.join('\n').contains("API returned"));
        // The program is free for the next run.
        mock.setDefaultReply({});
        mock.setAnswerText("next");
        QVERIFY(remoteCommand(nuvrel, "--process"));
        QVERIFY(reviewWindowHasTheKeyboard());
        QTRY_VERIFY_WITH_TIMEOUT(logHas("API returned 4 characters"), uiTimeout);
        QVERIFY(xdotool({"key", "Escape"}));
        QVERIFY(reviewWindowIsGone());
        QCOMPARE(clipboardText(), std::optional<QString>(copied));
    }

    // An error in the middle of the stream is shown in the window, which
    // stays open for a retry.
    void anErrorMidStreamStaysInTheWindow() {
        mock.setAnswerText("the first words and then");
        MockLlmServer::Reply broken;
        broken.errorAfterChunks = 2;
        mock.enqueueReply(broken);
        QVERIFY(copy(copied));
        QVERIFY(startTarget("nothing selected here", false));

        QVERIFY(remoteCommand(nuvrel, "--process"));
        QVERIFY(reviewWindowHasTheKeyboard());
        QTRY_VERIFY_WITH_TIMEOUT(logHas("API ERROR: API Error: Overloaded"), uiTimeout);
        QVERIFY(hasKeyboard("nuvrel")); // still open
        mock.setAnswerText("fixed");
        QVERIFY(xdotool({"key", "--clearmodifiers", "ctrl+r"}));
        QTRY_VERIFY_WITH_TIMEOUT(logHas("API returned 5 characters"), uiTimeout);
        QCOMPARE(mock.requests().size(), 2);
        QCOMPARE(clipboardText(), std::optional<QString>(copied));
        QVERIFY(xdotool({"key", "--clearmodifiers", "ctrl+Return"}));
        QTRY_COMPARE_WITH_TIMEOUT(clipboardText(), std::optional<QString>("fixed"), uiTimeout);
    }

    // What closing relies on: the keyboard handed back to a window that
    // lost it, through the window manager where one runs.
    void theKeyboardGoesBackToAWindow() {
        QVERIFY(startTarget("first", false));
        const KeySender::Window first = keys->activeWindow();
        QVERIFY(first.isKnown());
        QVERIFY(startTarget("second", false));
        const KeySender::Window second = keys->activeWindow();
        QVERIFY(second.isKnown());
        QVERIFY(second != first);
        QVERIFY(keys->activate(first));
        QTRY_COMPARE_WITH_TIMEOUT(keys->activeWindow(), first, uiTimeout);
        // A window that is gone is refused where the focus is set directly,
        // and the keyboard stays where it is.
        targets.back()->kill();
        targets.back()->waitForFinished(5000);
        if (!underOpenbox())
            QVERIFY(!keys->activate(second));
        QCOMPARE(keys->activeWindow(), first);
    }

    // With a selection, "Replace" puts the answer in its place and the
    // user's clipboard, an image here, is back byte for byte.
    void replacePutsTheAnswerInTheWindow() {
        const QString answer = QStringLiteral("The sentence in the editor.");
        mock.setAnswerText(answer);
        QByteArray image(64 * 1024, Qt::Uninitialized);
        QRandomGenerator random(11);
        for (char& c : image)
            c = char(random.generate() & 0xff);
        QProcess owner;
        owner.setStandardOutputFile(QProcess::nullDevice());
        owner.start("xclip", {"-selection", "clipboard", "-i", "-t", "image/png"});
        QVERIFY(owner.waitForStarted(uiTimeout));
        owner.write(image);
        owner.closeWriteChannel();
        QTRY_COMPARE_WITH_TIMEOUT(pasted("image/png"), image, uiTimeout);
        QProcess* target = startTarget(selected, true);
        QVERIFY(target);

        QVERIFY(remoteCommand(nuvrel, "--ask"));
        QVERIFY(reviewWindowHasTheKeyboard());
        // The selection was taken before the window opened; the user's
        // clipboard is already back.
        QCOMPARE(pasted("image/png"), image);
        QVERIFY(xdotool({"key", "Return"}));
        QTRY_VERIFY_WITH_TIMEOUT(
            logHas(QStringLiteral("API returned %1 characters").arg(answer.size())), uiTimeout);
        QCOMPARE(mock.requests().size(), 1);
        QVERIFY2(userMessage(mock.requests()[0]).endsWith(" " + selected),
                 qPrintable(userMessage(mock.requests()[0])));
        QCOMPARE(targetText(target), QString());
        QCOMPARE(pasted("image/png"), image);

        QVERIFY(xdotool({"key", "--clearmodifiers", "ctrl+Return"}));
        QTRY_COMPARE_WITH_TIMEOUT(targetText(target), answer, uiTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(logHas("Answer pasted over the selection"), uiTimeout);
        QVERIFY(reviewWindowIsGone());
        QVERIFY(hasKeyboard("replace_target"));
        QTRY_COMPARE_WITH_TIMEOUT(pasted("image/png"), image, uiTimeout);
        QVERIFY(!keys->anyKeyDown());
        QVERIFY(!notifications->bodiesOf("Text Enhanced")
                     .contains("Not pasted: press Ctrl+V to paste the answer."));
    }
};

QTEST_MAIN(TestReviewDesktop)
#include "test_review_desktop.moc"
