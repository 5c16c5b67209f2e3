// System notifications against a real D-Bus session bus and the fake
// notification server (run under scripts/test-desktop.sh).

#include "core/log.h"
#include "fake_notification_server.h"
#include "fakes/fake_desktop.h"
#include "fakes/log_capture.h"
#include "feedback/notification_identifier.h"
#include "platform/linux/dbus_notification_center.h"

#include <QDBusConnectionInterface>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>

namespace {

// Wall-clock seconds since the epoch with their fraction, the same scale as the number in a
// request identifier, so the two can be compared directly.
double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The error text the fake server sends when it refuses; expected log lines are built from it, so
// they follow any change to the server's wording.
const QString refusal = QString::fromLatin1(FakeNotificationServer::refusalMessage);

} // namespace

// Posts travel from the delegate through the real notification centre and the session bus to a
// fake server, which records each call. The server normally lives in this same thread, so calls
// and replies arrive only while the event loop turns: results that cross the bus are awaited with
// the QTRY macros, and a plain check right after a delegate call shows what happened before any
// reply. `init` builds everything anew for each data row, and a few tests replace the server with
// a separate process.
class TestNotifications : public QObject {
    Q_OBJECT

    QStringList log;
    // Optional so that the log sink is installed in `init` and removed in `cleanup`. It writes
    // into `log`, which is declared before it and therefore outlives it.
    std::optional<LogCapture> capture;
    // A placeholder until `initTestCase` assigns the real connection, since QDBusConnection has no
    // default constructor.
    QDBusConnection serverBus{QString()};
    std::unique_ptr<FakeNotificationServer> server;
    std::unique_ptr<FakeDesktop> fake;
    std::unique_ptr<DBusNotificationCenter> center;
    // Declared last so that it is destroyed first: it is built with a plain pointer to `center`
    // and on top of `fake`.
    std::unique_ptr<AppDelegate> delegate;

    // A delegate on the fakes except for the notification centre, which is real.
    void rebuild() {
        // The old delegate has to go before the next two lines destroy the centre and the fakes it
        // was built on.
        delegate.reset();
        center = std::make_unique<DBusNotificationCenter>();
        fake = std::make_unique<FakeDesktop>();
        delegate = fake->makeDelegate({.notifications = center.get()});
    }

    // Just the presence of the variable counts, not its value. When it is set, `init` leaves
    // `server` null, so a test that uses `server` cannot run in that mode.
    static bool serverStartedOutside() { return qEnvironmentVariableIsSet("NUVREL_FAKE_NOTIFY"); }

private Q_SLOTS:
    void initTestCase() {
        // A failure here stops the whole run, so a missing bus gives one clear message instead of
        // a failure per test.
        QVERIFY2(QDBusConnection::sessionBus().isConnected(),
                 "needs a session bus: run under scripts/test-desktop.sh");
        // Connecting under a name of its own opens a second connection, apart from the one
        // `sessionBus()` shares within the process. `cleanupTestCase` closes it by the same name.
        serverBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                  QStringLiteral("fake-notification-server"));
        QVERIFY(serverBus.isConnected());
    }

    void init() {
        log.clear();
        // Installed before the delegate is built, so lines logged during construction are caught
        // too; tests that expect an empty log cover that step as well.
        capture.emplace(log);
        if (!serverStartedOutside()) {
            // The server talks over a connection of its own, as a separate
            // program would: nothing short-cuts the bus.
            server = std::make_unique<FakeNotificationServer>(serverBus);
            QVERIFY(server->start());
        }
        rebuild();
    }

    void cleanup() {
        // The capture ends first, so lines logged during teardown are not collected. The delegate
        // then goes before the centre and the fakes it was built on, and the server goes last;
        // resetting it is harmless where a test has already done so.
        capture.reset();
        delegate.reset();
        center.reset();
        fake.reset();
        server.reset();
    }

    void cleanupTestCase() { QDBusConnection::disconnectFromBus(serverBus.name()); }

    // Every text the program posts arrives with its title, body and hints.
    void postsEachText_data() {
        // The rows are handed straight to `showNotification`; the features that would produce
        // these texts are not run here.
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        QTest::newRow("provider") << "LLM Provider Changed"
                                  << "Now using " + LLMProvider(LLMProvider::anthropic).rawValue();
        QTest::newRow("language") << "Language Changed"
                                  << "Now using language: " + Language(Language::french).rawValue();
        QTest::newRow("prompt") << "Prompt Changed"
                                << "Now using prompt: Unknown";
        QTest::newRow("auto on") << "Nuvrel Auto Mode Enabled"
                                 << "Nuvrel will now monitor your clipboard for text to process.";
        QTest::newRow("auto off") << "Nuvrel Auto Mode Disabled"
                                  << "Clipboard monitoring has been turned off.";
        QTest::newRow("captured") << "Text Captured"
                                  << "Press Ctrl+Alt+P to enhance this text.";
        QTest::newRow("busy") << "Processing in Progress"
                              << "Please wait for the current processing to complete";
        QTest::newRow("processing") << "Processing Text"
                                    << "Nuvrel is enhancing your text with OpenAI...";
        QTest::newRow("no text") << "Error"
                                 << "Clipboard does not contain text";
        QTest::newRow("enhanced")
            << "Text Enhanced"
            << "Enhanced text is now on your clipboard. Use Ctrl+V to paste it.";
    }
    void postsEachText() {
        QFETCH(QString, title);
        QFETCH(QString, body);
        // The two clock readings enclose the call, so the time inside the identifier must lie
        // between them if it was taken during the post.
        const double before = nowSeconds();
        delegate->showNotification(title, body);
        const double after = nowSeconds();
        QTRY_COMPARE(server->calls().size(), 1);

        const FakeNotificationServer::Call call = server->calls().first();
        QCOMPARE(call.summary, title);
        QCOMPARE(call.body, body);
        QCOMPARE(call.appName, QStringLiteral("Nuvrel"));
        QCOMPARE(call.appIcon, QStringLiteral("nuvrel"));
        // Zero means the notification replaces no earlier one, and the -1 below leaves the display
        // time to the server.
        QCOMPARE(call.replacesId, 0u);
        QVERIFY(call.actions.isEmpty());
        QCOMPARE(call.expireTimeout, -1);

        QStringList keys = call.hints.keys();
        keys.sort();
        // The whole key list is compared, so an extra hint fails just as a missing one does. The
        // parentheses keep the commas inside the braces from splitting the macro's arguments.
        QCOMPARE(keys, (QStringList{"category", "desktop-entry", "suppress-sound",
                                    "x-nuvrel-request-id"}));
        QCOMPARE(call.hints.value("category").toString(), QStringLiteral("brenlow.nuvrel"));
        QCOMPARE(call.hints.value("desktop-entry").toString(), QStringLiteral("nuvrel"));
        // The type is checked apart from the value because `toBool` would also turn a number or
        // the text "true" into true, hiding a hint sent with the wrong D-Bus type.
        QCOMPARE(call.hints.value("suppress-sound").metaType(), QMetaType::fromType<bool>());
        QCOMPARE(call.hints.value("suppress-sound").toBool(), true);

        const QString identifier = call.hints.value("x-nuvrel-request-id").toString();
        // The prefix, ten digits, a dot and at least one fraction digit, anchored at both ends so
        // that nothing may follow. For "brenlow.nuvrel.1700000000.0" the capture is
        // "1700000000.0".
        const QRegularExpression form(QStringLiteral("\\Abrenlow\\.nuvrel\\.(\\d{10}\\.\\d+)\\z"));
        const auto match = form.match(identifier);
        QVERIFY2(match.hasMatch(), qPrintable(identifier));
        const double seconds = match.captured(1).toDouble();
        QVERIFY(seconds >= before && seconds <= after);
        // Formatting the parsed number again has to give the same text, which shows that the
        // identifier's digits are enough to recover the time it was made from.
        QCOMPARE(nuvrel::notificationRequestIdentifier(seconds), identifier);

        QVERIFY(log.isEmpty());
    }

    void requestIdentifier_data() {
        // The number is written with as many digits as it needs: .5 is not padded, and a whole
        // second keeps ".0". Near 1.7 billion, neighbouring doubles lie about 0.00000024 apart, so
        // the last row needs seven decimals; cut to six, .1234567 would become .123457 and no
        // longer name the same value.
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("identifier");
        QTest::newRow("fraction") << 1712345678.123456 << "brenlow.nuvrel.1712345678.123456";
        QTest::newRow("half") << 1712345678.5 << "brenlow.nuvrel.1712345678.5";
        QTest::newRow("whole second") << 1700000000.0 << "brenlow.nuvrel.1700000000.0";
        QTest::newRow("seventeen digits")
            << 1712345678.1234567 << "brenlow.nuvrel.1712345678.1234567";
    }
    void requestIdentifier() {
        QFETCH(double, seconds);
        QFETCH(QString, identifier);
        const QString made = nuvrel::notificationRequestIdentifier(seconds);
        QCOMPARE(made, identifier);
        // Skipping the 15 characters of the prefix leaves the bare number to parse.
        QCOMPARE(made.mid(QStringLiteral("brenlow.nuvrel.").size()).toDouble(), seconds);
    }

    // The sound setting never changes what is posted.
    void identicalWithAndWithoutSounds() {
        delegate->setPlayNotificationSounds(true);
        delegate->showNotification("Text Enhanced", "body");
        delegate->setPlayNotificationSounds(false);
        delegate->showNotification("Text Enhanced", "body");
        // Both posts use one connection and so arrive in the order sent: call 0 is the one made
        // with sounds on.
        QTRY_COMPARE(server->calls().size(), 2);
        auto withSound = server->calls().at(0);
        auto without = server->calls().at(1);
        // The identifier is made from the time of each post, so it is taken out before the hints
        // are compared. These are copies; the server's own record keeps it.
        withSound.hints.remove("x-nuvrel-request-id");
        without.hints.remove("x-nuvrel-request-id");
        QCOMPARE(without.hints, withSound.hints);
        // The hints were just found equal, so checking one of the two covers both.
        QCOMPARE(without.hints.value("suppress-sound").toBool(), true);
        QCOMPARE(without.summary, withSound.summary);
        QCOMPARE(without.body, withSound.body);
    }

    void gateOffPostsNothing() {
        delegate->setShowNotifications(false);
        delegate->showNotification("LLM Provider Changed", "Now using OpenAI");
        delegate->showNotification(
            "Text Enhanced", "Enhanced text is now on your clipboard. Use Ctrl+V to paste it.");
        delegate->showNotification("Error", "Clipboard does not contain text");
        // Requests keep their order on the bus: once a later one arrives, any
        // earlier one would have arrived before it.
        delegate->setShowNotifications(true);
        delegate->showNotification("marker", "after the gate");
        QTRY_COMPARE(server->calls().size(), 1);
        // A post that slipped through the gate would have arrived ahead of the marker and be the
        // first call, so this fails even if the count was 1 when it was read.
        QCOMPARE(server->calls().first().summary, QStringLiteral("marker"));
        QVERIFY(log.isEmpty());
    }

    void escapesBodyWhereMarkupIsRendered_data() {
        QTest::addColumn<bool>("markup");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("sent");
        const QString prompt = "Now using prompt: <b>Draft & notes</b>";
        QTest::newRow("renders markup")
            << true << prompt << "Now using prompt: &lt;b&gt;Draft &amp; notes&lt;/b&gt;";
        QTest::newRow("plain text") << false << prompt << prompt;
        // The ampersand of an entity is escaped like any other: "&amp;" goes out as "&amp;amp;",
        // so a server that renders markup shows the text exactly as it was typed.
        QTest::newRow("entity typed by the user") << true << "Tom &amp; Jerry"
                                                  << "Tom &amp;amp; Jerry";
        QTest::newRow("nothing to escape") << true << "Now using OpenAI"
                                           << "Now using OpenAI";
    }
    void escapesBodyWhereMarkupIsRendered() {
        QFETCH(bool, markup);
        QFETCH(QString, body);
        QFETCH(QString, sent);
        // Has to come before the first post, because that is when the centre asks the server what
        // it can do.
        server->setBodyMarkup(markup);
        // The first request waits for the server's capabilities, the second
        // uses what was learnt: both must come out the same.
        delegate->showNotification("Prompt Changed <i>", body);
        delegate->showNotification("Prompt Changed <i>", body);
        QTRY_COMPARE(server->calls().size(), 2);
        for (const auto& call : server->calls()) {
            QCOMPARE(call.body, sent);
            QCOMPARE(call.summary, QStringLiteral("Prompt Changed <i>")); // never markup
        }
        // The first two posts were made with no turn of the event loop between them. This one
        // follows after both have arrived, so it covers a post made once the capabilities are
        // known.
        delegate->showNotification("Prompt Changed <i>", body);
        QTRY_COMPARE(server->calls().size(), 3);
        QCOMPARE(server->calls().at(2).body, sent);
    }

    void authorization_data() {
        QTest::addColumn<bool>("refuse");
        QTest::addColumn<QString>("line");
        QTest::newRow("answer") << false << "Notification permission granted";
        QTest::newRow("refusal") << true << "Notification permission denied: " + refusal;
    }
    void authorization() {
        QFETCH(bool, refuse);
        QFETCH(QString, line);
        server->setMode(refuse ? FakeNotificationServer::Mode::refuse
                               : FakeNotificationServer::Mode::answer);
        delegate->requestNotificationAuthorization();
        QVERIFY(log.isEmpty()); // asked, not waited for
        QTRY_COMPARE(log, QStringList{line});
        // Nothing is remembered: posting goes on whatever the answer.
        delegate->showNotification("Error", "Clipboard does not contain text");
        // Just the arrival is checked. In the refusal row the server is still in refuse mode, so
        // this post may add an error line of its own to the log.
        QTRY_COMPARE(server->calls().size(), 1);
    }

    void serverRefusesNotification() {
        server->setMode(FakeNotificationServer::Mode::refuse);
        delegate->showNotification("Text Enhanced", "body");
        QTRY_COMPARE(log, QStringList{"Error showing notification: " + refusal});
        // The server records a call even when it refuses it. The log line above comes from its
        // reply, so the call is already counted and needs no further wait.
        QCOMPARE(server->calls().size(), 1);
    }

    // No server on the bus (and nothing to start one): the launch step and a
    // post return at once, and each failure is logged when the bus says so.
    void absentServer() {
        // Takes the server off the bus while the delegate and centre from `init` stay in use, as
        // when a server goes away under a running program.
        server->stop();
        delegate->requestNotificationAuthorization();
        delegate->showNotification("Processing Text",
                                   "Nuvrel is enhancing your text with OpenAI...");
        // Neither call may report its failure from inside itself; both lines have to come later,
        // through the event loop.
        QVERIFY(log.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(log.size(), 2, 10000);
        // The permission request was made first, so its line is expected first. The text in the
        // brackets comes from the bus and varies, so it is checked just for the service name.
        QVERIFY2(log.at(0).startsWith("Could not ask for notification permission: no "
                                      "notification server is running (") &&
                     log.at(0).contains("org.freedesktop.Notifications"),
                 qPrintable(log.at(0)));
        QVERIFY2(log.at(1).startsWith("Error showing notification: ") &&
                     log.at(1).size() > QStringLiteral("Error showing notification: ").size(),
                 qPrintable(log.at(1)));
        QVERIFY(log.at(1).contains("org.freedesktop.Notifications"));
    }

    // Asking a server that is not there, dies before it answers, or never
    // answers is no refusal: the log says which of these happened.
    void authorizationWithoutAnAnswer_data() {
        QTest::addColumn<QString>("serverDoes");
        QTest::addColumn<QString>("line");
        // The expected lines are beginnings, compared with `startsWith`, because details in
        // brackets may follow.
        const QString start = QStringLiteral("Could not ask for notification permission: ");
        QTest::newRow("crashes") << "crash"
                                 << start + "the notification server stopped before it answered; "
                                            "it may have crashed (";
        // The "0.3 seconds" is the 300 milliseconds set by `setReplyTimeout` in the test below;
        // the two have to change together.
        QTest::newRow("never answers")
            << "silent" << start + "the notification server did not answer within 0.3 seconds";
    }
    void authorizationWithoutAnAnswer() {
        QFETCH(QString, serverDoes);
        QFETCH(QString, line);
        if (serverStartedOutside())
            QSKIP("a server was started by the test desktop");
        // A separate program, so it can die as a crashing server does.
        server.reset();
        QProcess program;
        program.setProgram(QStringLiteral(FAKE_NOTIFICATION_SERVER));
        program.setArguments({"--mode", serverDoes});
        program.start();
        QVERIFY(program.waitForStarted());
        // A failed check returns from the function at once, so the guard makes sure the program is
        // stopped on every way out. It is declared after `program` and therefore runs before that
        // object is destroyed.
        auto stop = qScopeGuard([&] {
            program.kill();
            program.waitForFinished();
        });
        // `waitForStarted` tells just that the process runs. A request sent before it owns the
        // service name would test an absent server instead.
        QTRY_VERIFY_WITH_TIMEOUT(QDBusConnection::sessionBus().interface()->isServiceRegistered(
                                     "org.freedesktop.Notifications"),
                                 10000);
        rebuild();
        // Has to follow `rebuild`, which makes a new centre; a timeout set earlier would be lost
        // with the old one.
        center->setReplyTimeout(300);

        delegate->requestNotificationAuthorization();
        QTRY_COMPARE_WITH_TIMEOUT(log.size(), 1, 10000);
        QVERIFY2(log.first().startsWith(line), qPrintable(log.first()));
        // "denied" is kept for a server that answered with a refusal.
        QVERIFY(!log.first().contains("denied"));
        if (serverDoes == QLatin1String("crash")) {
            QTRY_COMPARE_WITH_TIMEOUT(program.state(), QProcess::NotRunning, 5000);
            // Confirms that the process really died abnormally, so the "may have crashed" line was
            // tested against a true crash and not an ordinary exit.
            QCOMPARE(program.exitStatus(), QProcess::CrashExit);
        }
    }

    // A server that never answers: the request fails once the reply timeout
    // has passed, and the main thread kept running meanwhile.
    void silentServer() {
        server->setMode(FakeNotificationServer::Mode::silent);
        center->setReplyTimeout(300);
        int ticks = 0;
        QTimer ticker;
        // The timer shows that the event loop keeps turning during the wait. At 10 ms per tick, a
        // 300 ms timeout leaves room for about 30 ticks, but one is enough to pass, so a slow
        // machine does not fail the test.
        connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(10);
        delegate->showNotification("Text Enhanced", "body");
        // A post that blocked until the timeout would already have logged its error by this point.
        QVERIFY(log.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(log.size(), 1, 10000);
        QVERIFY2(log.first().startsWith("Error showing notification: "), qPrintable(log.first()));
        // The call did reach the server, so the error comes from the missing reply and not from a
        // failed delivery.
        QCOMPARE(server->calls().size(), 1);
        QVERIFY(ticks > 0);
    }

    // The program the test desktop starts: records to a file and answers the
    // control interface, so end-to-end tests in other processes can read it.
    void standaloneServer() {
        if (serverStartedOutside())
            QSKIP("a server was started by the test desktop");
        server.reset();
        QTemporaryDir dir;
        const QString record = dir.filePath("notifications.jsonl");
        QProcess program;
        program.setProgram(QStringLiteral(FAKE_NOTIFICATION_SERVER));
        // With markup switched on, the escaped body expected below also shows that the centre
        // asked this server for its capabilities.
        program.setArguments({"--record", record, "--markup"});
        program.start();
        QVERIFY(program.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QDBusConnection::sessionBus().interface()->isServiceRegistered(
                                     "org.freedesktop.Notifications"),
                                 10000);
        // Done after the name is taken, so the centre starts afresh with this server and carries
        // over nothing from the one that `init` made.
        rebuild();

        delegate->showNotification("Prompt Changed", "Now using prompt: <b>Draft & notes</b>");
        // Opens the file anew on each call because another process is writing it, and gives empty
        // bytes until the file exists, so the wait below simply tries again.
        auto readRecord = [&] {
            QFile f(record);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        // The newline ends a record, so waiting for it avoids parsing a line that is still being
        // written.
        QTRY_VERIFY_WITH_TIMEOUT(readRecord().endsWith('\n'), 10000);
        const QList<QByteArray> lines = readRecord().split('\n');
        QCOMPARE(lines.size(), 2); // one line and the final newline
        const QJsonObject call = QJsonDocument::fromJson(lines.first()).object();
        QCOMPARE(call.value("summary").toString(), QStringLiteral("Prompt Changed"));
        QCOMPARE(call.value("body").toString(),
                 QStringLiteral("Now using prompt: &lt;b&gt;Draft &amp; notes&lt;/b&gt;"));
        QCOMPARE(call.value("app_name").toString(), QStringLiteral("Nuvrel"));
        QCOMPARE(call.value("hints").toObject().value("category").toString(),
                 QStringLiteral("brenlow.nuvrel"));
        QCOMPARE(call.value("hints").toObject().value("suppress-sound").toBool(), true);

        QDBusMessage recorded = QDBusMessage::createMethodCall(
            "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.nuvrel.FakeNotifications", "Recorded");
        // This call blocks until the reply comes, which works because the server is a separate
        // process; one living in this thread could not answer meanwhile.
        const QDBusMessage reply = QDBusConnection::sessionBus().call(recorded);
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        // `value(0)` gives an empty variant when the reply has no arguments, so a wrong reply
        // fails the comparison instead of stopping the program.
        QCOMPARE(reply.arguments().value(0).toStringList(),
                 QStringList{QString::fromUtf8(lines.first())});

        QDBusMessage refuse = QDBusMessage::createMethodCall(
            "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.nuvrel.FakeNotifications", "SetMode");
        refuse << QStringLiteral("refuse");
        QCOMPARE(QDBusConnection::sessionBus().call(refuse).arguments().value(0).toBool(), true);
        delegate->showNotification("Error", "Clipboard does not contain text");
        // The whole log is compared, so this also shows that the first post logged nothing.
        QTRY_COMPARE(log, QStringList{"Error showing notification: " + refusal});

        program.terminate();
        QVERIFY(program.waitForFinished());
    }

    // Run with NUVREL_FAKE_NOTIFY set: scripts/test-desktop.sh started the
    // server and it records into the test desktop's folder.
    void serverStartedByTestDesktop() {
        // The reverse of the skips above: here the server belongs to the test desktop, and
        // `server` is null.
        if (!serverStartedOutside())
            QSKIP("only when scripts/test-desktop.sh starts the server");
        const QString record = qEnvironmentVariable("NUVREL_TEST_TMP") + "/notifications.jsonl";
        delegate->showNotification("Nuvrel Auto Mode Enabled",
                                   "Nuvrel will now monitor your clipboard for text to process.");
        auto readRecord = [&] {
            QFile f(record);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        QTRY_VERIFY_WITH_TIMEOUT(readRecord().endsWith('\n'), 10000);
        // The whole file is parsed as one JSON document, so it must hold this post alone; a second
        // record would make parsing fail and leave `call` empty.
        const QJsonObject call = QJsonDocument::fromJson(readRecord().trimmed()).object();
        QCOMPARE(call.value("summary").toString(), QStringLiteral("Nuvrel Auto Mode Enabled"));
        QCOMPARE(call.value("body").toString(),
                 QStringLiteral("Nuvrel will now monitor your clipboard for text to process."));
    }
};

// No display needed: the bus is all this test talks to.
QTEST_GUILESS_MAIN(TestNotifications)
#include "test_notifications.moc"
