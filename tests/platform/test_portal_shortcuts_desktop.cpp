// The real program on a Wayland-like session: its global shortcuts go through
// Debian's xdg-desktop-portal to the fake GlobalShortcuts backend, which
// records every call and plays the desktop (a key press becomes Activated).
// Without that portal, the X key grabs work as before.

#include "fake_notification_server.h"
#include "mock_llm_server.h"
#include "portal_support.h"

#include "fakes/desktop_support.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QSettings>
#include <QUuid>

namespace {

using desktop_support::clipboardText;
using desktop_support::copy;
using desktop_support::primeXTestKeyboard;
using desktop_support::succeeds;
using desktop_support::uiTimeout;
using desktop_support::xdotool;

// The fixed names, without those of the prompts. They are kept in sorted order because they are
// compared with the keys of a sorted map.
const QStringList allIds = {
    QStringLiteral("askNuvrel"),           QStringLiteral("language_chinese"),
    QStringLiteral("language_english"),    QStringLiteral("language_french"),
    QStringLiteral("language_german"),     QStringLiteral("language_italian"),
    QStringLiteral("language_japanese"),   QStringLiteral("language_korean"),
    QStringLiteral("language_portuguese"), QStringLiteral("language_russian"),
    QStringLiteral("language_spanish"),    QStringLiteral("processText"),
    QStringLiteral("switchLanguage"),      QStringLiteral("toggleMonitoring"),
};

} // namespace

// Starts the program as a process of its own and judges it only from outside: by its output, the
// calls the portal backend recorded, the notifications, the requests to the mock server, the
// clipboard and the settings file. These arrive on separate ways, so seeing one doesn't mean that
// another is already there.
class TestPortalShortcutsDesktop : public QObject {
    Q_OBJECT

    const QString apiKey =
        QStringLiteral("sk-portal-") + QUuid::createUuid().toString(QUuid::Id128);
    MockLlmServer mock;
    std::unique_ptr<FakeNotificationServer> notifications;
    std::unique_ptr<TestPortal> portal;
    std::unique_ptr<QTemporaryDir> config;
    std::unique_ptr<QProcess> program;
    // Whole lines the program has printed. A test may clear it between two starts to count the
    // lines of the second start alone.
    QStringList log;
    // The beginning of a line whose end has not been read yet, kept from one read to the next so
    // that no line is split in two.
    QByteArray partial;

    // Builds on the surrounding environment, but points settings and server at this test's own. It
    // needs config to exist and the mock server to be listening, since it reads the path and the
    // address at once.
    QProcessEnvironment environment(bool wayland) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config->path());
        env.insert(QStringLiteral("NUVREL_API_KEY"), apiKey);
        env.insert(QStringLiteral("NUVREL_OPENAI_BASE_URL"), mock.baseUrl());
        // An inherited value would decide between portal and key grabs for each test. Those that
        // want to force one insert it again afterwards.
        env.remove(QStringLiteral("NUVREL_SHORTCUTS"));
        // The session type is set or removed explicitly, so the result doesn't depend on the
        // session the tests are run from.
        if (wayland)
            env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        else
            env.remove(QStringLiteral("XDG_SESSION_TYPE"));
        return env;
    }

    void readLog() {
        // There is nothing to read before the first start or after quit() has dropped the process.
        if (!program)
            return;
        log << desktop_support::takeLines(*program, partial);
    }
    bool logHas(const QString& line) {
        // Reads what is pending first, so a polling caller sees new output. The whole line has to
        // match, not just a part of it.
        readLog();
        return log.contains(line);
    }
    // Counts lines by how they begin, which suits lines that end in varying details. It reads
    // pending output first, so an expected count of 0 covers everything the program has printed so
    // far.
    qsizetype logCount(const QString& prefix) {
        readLog();
        qsizetype count = 0;
        for (const QString& line : log)
            count += line.startsWith(prefix) ? 1 : 0;
        return count;
    }

    bool launch(const QProcessEnvironment& env) {
        program = std::make_unique<QProcess>();
        program->setProcessEnvironment(env);
        // Output is also collected whenever it arrives, so the log stays current while a test
        // waits for something else.
        connect(program.get(), &QProcess::readyReadStandardOutput, this, [this] { readLog(); });
        program->start(QStringLiteral(NUVREL_BINARY), {});
        // Failure is returned and not checked here, so the calling test can stop at its own
        // QVERIFY.
        if (!program->waitForStarted(uiTimeout))
            return false;
        // Launched once the tray look-up has been logged.
        return QTest::qWaitFor(
                   [this] {
                       // The wait also ends when the program has died, so a crash at the start is
                       // reported at once and not after the full time limit. The state is then
                       // checked once more, because the icon line alone doesn't show that the
                       // program still runs.
                       return logHas(QStringLiteral("✅ Successfully loaded nuvrel icon")) ||
                              program->state() != QProcess::Running;
                   },
                   uiTimeout) &&
               program->state() == QProcess::Running;
    }

    // Quits the program; says what went wrong (a crash, a status other than
    // 0, a sanitizer's report), or an empty string when it ended cleanly.
    QString quit() {
        // Some tests quit the program themselves. The call from cleanup then finds no program and
        // has no problem to report.
        if (!program)
            return {};
        QString problem;
        // Three cases are kept apart: the program was already gone, the quit command failed, or it
        // was accepted. Each one also asks endedCleanly, so a crash report isn't lost in the first
        // two.
        if (program->state() != QProcess::Running)
            problem = QStringLiteral("ended before it was asked to quit: ") +
                      desktop_support::endedCleanly(*program);
        else if (!succeeds(QStringLiteral(NUVREL_BINARY), {QStringLiteral("--quit")},
                           program->processEnvironment()))
            problem = QStringLiteral("--quit failed: ") + desktop_support::endedCleanly(*program);
        else
            problem = desktop_support::endedCleanly(*program);
        // The last output has to be taken before the process object is dropped, since cleanup
        // prints the log when a test has failed.
        readLog();
        program.reset();
        return problem;
    }

    // Activates auto mode through the desktop and waits until the program
    // says so: every signal the backend sent before has then been handled.
    bool barrier() {
        // The count is taken first, so a start logged earlier in the test can't satisfy the wait.
        const qsizetype before = logCount(QStringLiteral("Clipboard monitoring started"));
        return portal->control(QStringLiteral("Activate"), {QStringLiteral("toggleMonitoring")}) &&
               QTest::qWaitFor(
                   [&] {
                       return logCount(QStringLiteral("Clipboard monitoring started")) > before;
                   },
                   uiTimeout);
    }

    // Writes into the same file the program reads through XDG_CONFIG_HOME. The sync puts the value
    // on disk before the caller goes on, usually to start the program.
    void storeShortcut(const QString& name, const QString& combination) {
        QSettings preferences(config->path() + QStringLiteral("/nuvrel/nuvrel.conf"),
                              QSettings::IniFormat);
        preferences.setValue(QStringLiteral("shortcuts/") + name, combination);
        preferences.sync();
    }

    // The prompt library as the program stores it: (id, name, text) each.
    void storePrompts(const QList<QStringList>& library) {
        // Each entry needs exactly the three strings read here; a shorter one would be read past
        // its end.
        QJsonArray array;
        for (const QStringList& p : library)
            array.append(QJsonObject{{QStringLiteral("id"), p[0]},
                                     {QStringLiteral("name"), p[1]},
                                     {QStringLiteral("text"), p[2]}});
        QSettings preferences(config->path() + QStringLiteral("/nuvrel/nuvrel.conf"),
                              QSettings::IniFormat);
        preferences.setValue(QStringLiteral("promptsData"),
                             QJsonDocument(array).toJson(QJsonDocument::Compact));
        // Written out at once, because a test also uses this to change the library under a running
        // program.
        preferences.sync();
    }

    // Gives the shortcuts of one recorded call, sorted by name. Calls are counted from 0 in the
    // order they were made.
    QMap<QString, QJsonObject> boundIn(const QString& method, qsizetype index) const {
        const auto calls = portal->callsOf(method);
        // A call that hasn't happened gives an empty map, so the comparison in the test fails
        // instead of an index running out of range.
        if (index >= calls.size())
            return {};
        const QJsonObject call = calls[index];
        // The two methods carry the list in different places: CreateSession inside its options,
        // BindShortcuts as an argument of its own.
        return shortcutsOf(method == QLatin1String("CreateSession")
                               ? call.value(QStringLiteral("options"))
                                     .toObject()
                                     .value(QStringLiteral("shortcuts"))
                               : call.value(QStringLiteral("shortcuts")));
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariable("NUVREL_IN_TEST_DESKTOP") == "1",
                 "run under scripts/test-desktop.sh");
        QVERIFY(QFileInfo::exists(QStringLiteral("/usr/libexec/xdg-desktop-portal")));
        // The server has to listen before a test asks for its address in environment().
        QVERIFY(mock.listen());
        notifications = std::make_unique<FakeNotificationServer>(QDBusConnection::sessionBus());
        QVERIFY(notifications->start());
        QVERIFY(primeXTestKeyboard());
    }

    // Each test gets an empty settings directory with one stored shortcut. Changes to the language
    // or the prompts therefore don't carry over to the next test, while the mock server and the
    // notification server are kept and only emptied.
    void init() {
        config = std::make_unique<QTemporaryDir>();
        QVERIFY(config->isValid());
        storeShortcut(QStringLiteral("processText"), QStringLiteral("Ctrl+Alt+P"));
        mock.reset();
        notifications->clear();
        log.clear();
        partial.clear();
    }

    void cleanup() {
        // Quitting comes first, so that the output of the shutdown is in the log when it is
        // printed below. The result is checked only at the very end, since a failing check returns
        // at once and would leave the portal running.
        const QString ended = quit();
        if (QTest::currentTestFailed()) {
            qWarning().noquote() << "nuvrel said:\n" << log.join('\n');
            if (portal)
                qWarning().noquote()
                    << "backend calls:\n"
                    << [this] {
                           // Prints the backend's own record, which shows whether a call never
                           // arrived or was answered in an unexpected way. An unreadable file just
                           // gives empty text.
                           QFile f(portal->recordPath());
                           return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll())
                                                              : QString();
                       }();
        }
        portal.reset();
        QVERIFY2(ended.isEmpty(), qPrintable(ended));
    }

    void bindsOnlyWhatTheDesktopLacks_data() {
        QTest::addColumn<bool>("kde");
        QTest::addColumn<bool>("firstStartBinds");
        // Binds through BindShortcuts, answering at once.
        QTest::newRow("desktop that binds on request") << false << true;
        // Registers from CreateSession's option; a BindShortcuts would open
        // System Settings.
        QTest::newRow("KDE Plasma 5.27") << true << false;
    }
    // Starts the program twice against the same portal. The first start has to register the names,
    // and the second has to find them registered and bind nothing. The backend's record covers
    // both starts, so its counts add up, while the log is cleared in between.
    void bindsOnlyWhatTheDesktopLacks() {
        QFETCH(bool, kde);
        QFETCH(bool, firstStartBinds);
        portal = std::make_unique<TestPortal>();
        QVERIFY(portal->start(kde ? TestPortal::Backend::kde : TestPortal::Backend::shortcuts));

        QVERIFY(launch(environment(true)));
        // The trigger is the last step of the exchange for this name, so once it is logged the
        // calls checked below have been made and need no waiting.
        QTRY_VERIFY_WITH_TIMEOUT(
            logHas(QStringLiteral("Global shortcut processText: trigger \"Desktop: CTRL+ALT+p\"")),
            uiTimeout);

        const auto created = portal->callsOf(QStringLiteral("CreateSession"));
        QCOMPARE(created.size(), 1);
        const QJsonObject options = created[0].value(QStringLiteral("options")).toObject();
        // A fixed token gives the session the same path at each start;
        // aRestartedPortalGetsTheSessionAgain relies on the same name.
        QCOMPARE(options.value(QStringLiteral("session_handle_token")).toString(),
                 QStringLiteral("nuvrel"));
        const auto offered = shortcutsOf(options.value(QStringLiteral("shortcuts")));
        // Each prompt has a name of its own too: here the default prompt's.
        const QStringList promptIds =
            offered.keys().filter(QRegularExpression(QStringLiteral("^prompt_")));
        QCOMPARE(promptIds.size(), 1);
        QStringList expectedIds = allIds + promptIds;
        // The prompt's name was appended at the end but belongs between processText and
        // switchLanguage, and the map's keys come sorted.
        expectedIds.sort();
        QCOMPARE(offered.keys(), expectedIds);
        // The whole object is compared, so an extra field would fail too. The stored Ctrl+Alt+P is
        // offered in the portal's own spelling.
        QCOMPARE(
            offered.value(QStringLiteral("processText")),
            (QJsonObject{{QStringLiteral("description"), QStringLiteral("Process Text")},
                         {QStringLiteral("preferred_trigger"), QStringLiteral("CTRL+ALT+p")}}));
        // None recorded: no preferred trigger.
        QCOMPARE(
            offered.value(QStringLiteral("toggleMonitoring")),
            (QJsonObject{{QStringLiteral("description"), QStringLiteral("Toggle Auto Mode")}}));
        QCOMPARE(
            offered.value(QStringLiteral("language_german")),
            (QJsonObject{{QStringLiteral("description"), QStringLiteral("Switch to German")}}));
        QCOMPARE(portal->callsOf(QStringLiteral("ListShortcuts")).size(), 1);

        const auto binds = portal->callsOf(QStringLiteral("BindShortcuts"));
        QCOMPARE(binds.size(), firstStartBinds ? 1 : 0);
        if (firstStartBinds) {
            const auto bound = shortcutsOf(binds[0].value(QStringLiteral("shortcuts")));
            // Names, descriptions and preferred triggers must be identical in both calls, since a
            // desktop may take them from either one.
            QCOMPARE(bound, offered);
            QVERIFY(logHas(QStringLiteral("Global shortcuts bound: ") +
                           expectedIds.join(QStringLiteral(", "))));
        }
        QCOMPARE(logCount(QStringLiteral("Global shortcuts: session created (")), 1);

        // The second start finds every id bound: no dialog.
        QCOMPARE(quit(), QString());
        log.clear();
        QVERIFY(launch(environment(true)));
        // Two in total: one listing for each start.
        QTRY_COMPARE_WITH_TIMEOUT(portal->callsOf(QStringLiteral("ListShortcuts")).size(), 2,
                                  uiTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(logHas(QStringLiteral("Global shortcuts listed: ") +
                                        expectedIds.join(QStringLiteral(", "))),
                                 uiTimeout);
        // A bind would be logged right after the listed triggers, the last of
        // which is toggleMonitoring's.
        QTRY_VERIFY_WITH_TIMEOUT(
            logCount(QStringLiteral("Global shortcut toggleMonitoring: trigger ")) == 1, uiTimeout);
        QCOMPARE(logCount(QStringLiteral("Global shortcuts: binding ")), 0);
        // A barrier: the desktop's next signal is handled after anything the
        // listing would have started.
        QVERIFY(barrier());
        QCOMPARE(logCount(QStringLiteral("Global shortcuts: binding ")), 0);
        QCOMPARE(portal->callsOf(QStringLiteral("CreateSession")).size(), 2);
        // Unchanged from the first start, so the second added no bind on either kind of desktop.
        QCOMPARE(portal->callsOf(QStringLiteral("BindShortcuts")).size(), firstStartBinds ? 1 : 0);
    }

    void oneActivationOneRun() {
        portal = std::make_unique<TestPortal>();
        QVERIFY(portal->start(TestPortal::Backend::shortcuts));
        QVERIFY(launch(environment(true)));
        // The names have to be bound before any activation is sent, or the desktop would have
        // nothing to activate.
        QTRY_VERIFY_WITH_TIMEOUT(logCount(QStringLiteral("Global shortcuts bound: ")) == 1,
                                 uiTimeout);

        const QString copied = QStringLiteral("portal keys press this text into shape");
        const QString answer = QStringLiteral("The portal's key pressed this text into shape.");
        mock.setAnswerText(answer);
        // The text is on the clipboard before the key is pressed, because processText works on
        // what it finds there.
        QVERIFY(copy(copied));

        // Releasing the keys and other programs' sessions start nothing.
        QVERIFY(portal->control(QStringLiteral("Deactivate"), {QStringLiteral("processText")}));
        QVERIFY(
            portal->control(QStringLiteral("ActivateForeign"), {QStringLiteral("processText")}));
        // Sent last of the three. Had one of the other two started a run, the counts below would
        // come to more than one.
        QVERIFY(portal->control(QStringLiteral("Activate"), {QStringLiteral("processText")}));

        // The answer on the clipboard marks the end of the run: text taken, sent to the server and
        // replaced.
        QTRY_COMPARE_WITH_TIMEOUT(clipboardText(), std::optional<QString>(answer), uiTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(notifications->summaries(),
                                  (QStringList{"Processing Text", "Text Enhanced"}), uiTimeout);
        // A barrier: the desktop's next signal is handled after anything the
        // three before it would have started, and a second run would have
        // logged its start by then.
        QVERIFY(barrier());
        QCOMPARE(logCount(QStringLiteral("Processing with ")), 1);
        QCOMPARE(mock.requests().size(), 1);
        // The request must contain the copied text, so the single run wasn't started on something
        // that was on the clipboard before.
        QVERIFY(QString::fromUtf8(mock.requests()[0].body).contains(copied));
        QCOMPARE(logCount(QStringLiteral("Global shortcut activated: processText")), 1);
    }

    // The counterpart in the real program to the registry's own test: a key chosen in the
    // desktop's settings must reach the notification that tells the user what to press.
    void theDesktopsTriggerIsShown() {
        portal = std::make_unique<TestPortal>();
        QVERIFY(portal->start(TestPortal::Backend::shortcuts));
        QVERIFY(launch(environment(true)));
        QTRY_VERIFY_WITH_TIMEOUT(logCount(QStringLiteral("Global shortcuts bound: ")) == 1,
                                 uiTimeout);

        // The user picks another key in the desktop's settings.
        QVERIFY(portal->control(QStringLiteral("ChooseTrigger"),
                                {QStringLiteral("processText"), QStringLiteral("Meta+Shift+E")}));
        // Waited for before anything is copied, so the notification can't be written with the
        // earlier trigger.
        QTRY_VERIFY_WITH_TIMEOUT(
            logHas(QStringLiteral("Global shortcut processText: trigger \"Meta+Shift+E\"")),
            uiTimeout);

        QVERIFY(portal->control(QStringLiteral("Activate"), {QStringLiteral("toggleMonitoring")}));
        // Auto mode has to be running before the copy is made, since it reacts to changes that
        // come after its start.
        QTRY_VERIFY_WITH_TIMEOUT(logHas(QStringLiteral("Clipboard monitoring started")), uiTimeout);
        QVERIFY(copy(QStringLiteral("words copied while auto mode listens")));
        QTRY_COMPARE_WITH_TIMEOUT(notifications->bodiesOf(QStringLiteral("Text Captured")),
                                  QStringList{"Press Meta+Shift+E to enhance this text."},
                                  uiTimeout);
        // Capturing only tells the user about the key. Nothing goes to the server until it is
        // pressed.
        QCOMPARE(mock.requests().size(), 0);
    }

    void aCancelledBindLeavesTheProgramRunning_data() {
        QTest::addColumn<uint>("response");
        QTest::addColumn<QString>("reason");
        // The portal's response codes: 0 is success, 1 means that the user cancelled, and 2 that
        // the request ended in some other way. Each needs its own reason in the message.
        QTest::newRow("cancelled") << 1u << QStringLiteral("the request was cancelled");
        QTest::newRow("failed") << 2u << QStringLiteral("the desktop refused the request");
    }
    void aCancelledBindLeavesTheProgramRunning() {
        QFETCH(uint, response);
        QFETCH(QString, reason);
        portal = std::make_unique<TestPortal>();
        QVERIFY(portal->start(TestPortal::Backend::shortcuts));
        // Set before the program starts, because it binds during its start and would otherwise get
        // a success.
        QVERIFY(portal->control(QStringLiteral("SetBindResponse"), {response}));

        QVERIFY(launch(environment(true)));
        const QString line =
            QStringLiteral("Global shortcuts unavailable: the desktop portal did not bind the "
                           "shortcuts (response %1: %2)")
                .arg(response)
                .arg(reason);
        QTRY_VERIFY_WITH_TIMEOUT(logHas(line), uiTimeout);
        // The log line and the notification arrive on different ways, so the second gets its own
        // wait.
        QTRY_COMPARE_WITH_TIMEOUT(
            notifications->bodiesOf(QStringLiteral("Shortcuts need your desktop's permission"))
                .size(),
            1, uiTimeout);
        QVERIFY(notifications->bodiesOf(QStringLiteral("Shortcuts need your desktop's permission"))
                    .first()
                    .contains(reason));
        // One refusal gives one report, so the program neither repeats the bind nor reports it a
        // second time.
        QCOMPARE(logCount(QStringLiteral("Global shortcuts unavailable: ")), 1);

        // Still running, and still doing its job through the remote commands.
        mock.setAnswerText(QStringLiteral("Still here."));
        QVERIFY(copy(QStringLiteral("still here?")));
        // The command runs the binary again in the same environment, and the instance already
        // running does the work. This path needs no global shortcut.
        QVERIFY(succeeds(QStringLiteral(NUVREL_BINARY), {QStringLiteral("--process")},
                         program->processEnvironment()));
        QTRY_COMPARE_WITH_TIMEOUT(clipboardText(), std::optional<QString>("Still here."),
                                  uiTimeout);
        QCOMPARE(program->state(), QProcess::Running);
        // Checked again after the program has done some work, so a late second notification would
        // be noticed.
        QCOMPARE(notifications->bodiesOf(QStringLiteral("Shortcuts need your desktop's permission"))
                     .size(),
                 1);
    }

    void aRestartedPortalGetsTheSessionAgain_data() {
        QTest::addColumn<bool>("kde");
        QTest::newRow("desktop that binds on request") << false;
        // Its backend keeps the old session and refuses that path again.
        QTest::newRow("KDE Plasma 5.27") << true;
    }
    // Only the frontend is stopped and started again while the backend lives on. Whether the old
    // session name can be used again depends on the desktop, and the program has to end up with a
    // working session in both cases.
    void aRestartedPortalGetsTheSessionAgain() {
        QFETCH(bool, kde);
        portal = std::make_unique<TestPortal>();
        QVERIFY(portal->start(kde ? TestPortal::Backend::kde : TestPortal::Backend::shortcuts));
        QVERIFY(launch(environment(true)));
        QTRY_COMPARE_WITH_TIMEOUT(logCount(QStringLiteral("Global shortcuts: session created (")),
                                  1, uiTimeout);

        // The program keeps running throughout and has to notice by itself that the portal went
        // away and came back.
        portal->stopFrontend();
        QVERIFY(portal->startFrontend());
        QTRY_COMPARE_WITH_TIMEOUT(logCount(QStringLiteral("Global shortcuts: session created (")),
                                  2, uiTimeout);
        QVERIFY(logHas(QStringLiteral(
            "Global shortcuts: the desktop portal restarted; creating the session again")));
        // The fixed name first; where the desktop still holds it, a session
        // of its own name follows at once.
        const auto created = portal->callsOf(QStringLiteral("CreateSession"));
        // Plain desktop: the first session and the one after the restart, so 2. KDE: the first,
        // the refused attempt under the same name and the one under a new name, so 3.
        QCOMPARE(created.size(), kde ? 3 : 2);
        const QString first = created[0].value(QStringLiteral("session")).toString();
        // The session path ends in the fixed token, which makes it the same before and after the
        // restart.
        QVERIFY2(first.endsWith(QStringLiteral("/nuvrel")), qPrintable(first));
        QCOMPARE(created[1].value(QStringLiteral("session")).toString(), first);
        QCOMPARE(created[1].value(QStringLiteral("refused")).toBool(), kde);
        if (kde) {
            QCOMPARE(created[2].value(QStringLiteral("refused")).toBool(), false);
            // The new name must really differ, since the desktop still holds the first.
            QVERIFY(created[2].value(QStringLiteral("session")).toString() != first);
            // Registered again from the new session's option.
            QCOMPARE(boundIn(QStringLiteral("CreateSession"), 2).keys(),
                     boundIn(QStringLiteral("CreateSession"), 0).keys());
        }

        // Shortcuts work through the new session.
        QVERIFY(portal->control(QStringLiteral("Activate"), {QStringLiteral("switchLanguage")}));
        QTRY_VERIFY_WITH_TIMEOUT(
            logCount(QStringLiteral("Global shortcut activated: switchLanguage")) == 1, uiTimeout);
        // The program writes its settings from another process, so each try opens the file afresh
        // and doesn't hold on to a value read earlier.
        QTRY_COMPARE_WITH_TIMEOUT(
            QSettings(config->path() + QStringLiteral("/nuvrel/nuvrel.conf"), QSettings::IniFormat)
                .value(QStringLiteral("selectedLanguage"))
                .toString(),
            QStringLiteral("Spanish"), uiTimeout);
        // The restart was overcome without the user's help, so the user must not be bothered with
        // it.
        QCOMPARE(notifications->bodiesOf(QStringLiteral("Shortcuts need your desktop's permission"))
                     .size(),
                 0);
    }

    // A refused session is tried again, a few times, before the user hears
    // of it.
    void aRefusedSessionIsTriedAgain_data() {
        QTest::addColumn<uint>("refusals");
        QTest::addColumn<bool>("created");
        QTest::newRow("refused twice") << 2u << true;
        QTest::newRow("refused every time") << 4u << false;
    }
    // The number of refusals decides the outcome. After 2 the third attempt succeeds, and 4 use up
    // all the attempts the program makes.
    void aRefusedSessionIsTriedAgain() {
        QFETCH(uint, refusals);
        QFETCH(bool, created);
        portal = std::make_unique<TestPortal>();
        QVERIFY(portal->start(TestPortal::Backend::shortcuts));
        // The refusals are set up before the start, so the very first attempt already meets one.
        QVERIFY(portal->control(QStringLiteral("RefuseSessions"), {refusals}));
        QVERIFY(launch(environment(true)));
        const QString title = QStringLiteral("Shortcuts need your desktop's permission");
        if (created) {
            QTRY_COMPARE_WITH_TIMEOUT(logCount(QStringLiteral("Global shortcuts bound: ")), 1,
                                      uiTimeout);
            // Two refused attempts and the one that succeeded.
            QCOMPARE(portal->callsOf(QStringLiteral("CreateSession")).size(), 3);
            QCOMPARE(logCount(QStringLiteral("Global shortcuts unavailable: ")), 0);
            QCOMPARE(notifications->bodiesOf(title).size(), 0);
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(
            logHas(QStringLiteral("Global shortcuts unavailable: the desktop portal did not create "
                                  "a shortcut session (response 2: the desktop refused the "
                                  "request)")),
            uiTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(notifications->bodiesOf(title).size(), 1, uiTimeout);
        // Checked after the notification, which comes when the program has given up: four attempts
        // were made, and no fifth.
        QCOMPARE(portal->callsOf(QStringLiteral("CreateSession")).size(), 4);
        QCOMPARE(logCount(QStringLiteral("Global shortcuts: session created (")), 0);
    }

    // Told to use the portal where it has no GlobalShortcuts: the user
    // learns what is missing and what to do instead.
    void aDesktopWithoutTheShortcutsPortalIsNamed() {
        portal = std::make_unique<TestPortal>();
        QVERIFY(portal->start(TestPortal::Backend::none));
        QProcessEnvironment env = environment(true);
        // This forces the portal. Without it the same desktop would fall back to the X key grabs,
        // as aPortalThatComesLaterTakesOver shows.
        env.insert(QStringLiteral("NUVREL_SHORTCUTS"), QStringLiteral("portal"));
        QVERIFY(launch(env));
        QTRY_VERIFY_WITH_TIMEOUT(logHas(QStringLiteral("Global shortcuts unavailable: this "
                                                       "desktop has no global-shortcuts portal")),
                                 uiTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(
            notifications->bodiesOf(QStringLiteral("No global shortcuts on this desktop")).size(),
            1, uiTimeout);
        const QString body =
            notifications->bodiesOf(QStringLiteral("No global shortcuts on this desktop")).first();
        // The text has to name both the cause and the way out, which is the command a user can
        // bind in the desktop's own settings.
        QVERIFY2(body.startsWith(QStringLiteral("This desktop has no global-shortcuts portal.")),
                 qPrintable(body));
        QVERIFY2(body.contains(QStringLiteral("\"nuvrel --process\"")), qPrintable(body));
        // A missing portal is a different problem from a refused permission, so only one of the
        // two messages may appear.
        QCOMPARE(notifications->bodiesOf(QStringLiteral("Shortcuts need your desktop's permission"))
                     .size(),
                 0);
        QCOMPARE(logCount(QStringLiteral("Global shortcuts unavailable: ")), 1);
    }

    // A prompt's shortcut goes by the prompt's name in the desktop's
    // settings; a rename and a prompt added while the program runs reach
    // the desktop at once, and the new prompt's key works.
    void promptShortcutsFollowTheLibrary() {
        // The ids are fixed because the shortcut names are made from them. They stay the same
        // through a rename, so the desktop keeps the user's key for the prompt.
        const QString terse = QStringLiteral("4B1D0C1E-5A7F-4C3B-9E2D-0F6A8B7C1D2E");
        const QString french = QStringLiteral("9C8E7D6F-1A2B-4C3D-8E9F-A0B1C2D3E4F5");
        // Stored before the start, so the first session already offers this prompt under its own
        // name.
        storePrompts({{terse, QStringLiteral("Make it terse"), QStringLiteral("Cut words.")}});
        portal = std::make_unique<TestPortal>();
        QVERIFY(portal->start(TestPortal::Backend::shortcuts));
        QVERIFY(launch(environment(true)));
        QTRY_COMPARE_WITH_TIMEOUT(logCount(QStringLiteral("Global shortcuts bound: ")), 1,
                                  uiTimeout);
        QCOMPARE(boundIn(QStringLiteral("CreateSession"), 0)
                     .value(QStringLiteral("prompt_") + terse)
                     .value(QStringLiteral("description"))
                     .toString(),
                 QStringLiteral("Process with Make it terse"));

        // Edited in the file while it runs: renamed, and one more.
        storePrompts({{terse, QStringLiteral("Make it short"), QStringLiteral("Cut words.")},
                      {french, QStringLiteral("Say it in French"),
                       QStringLiteral("Translate it into French.")}});
        // One more bind covers both edits, the rename and the added prompt, since they arrive in a
        // single change of the file.
        QTRY_COMPARE_WITH_TIMEOUT(portal->callsOf(QStringLiteral("BindShortcuts")).size(), 2,
                                  uiTimeout);
        const auto bound = boundIn(QStringLiteral("BindShortcuts"), 1);
        QCOMPARE(bound.value(QStringLiteral("prompt_") + terse)
                     .value(QStringLiteral("description"))
                     .toString(),
                 QStringLiteral("Process with Make it short"));
        QCOMPARE(bound.value(QStringLiteral("prompt_") + french)
                     .value(QStringLiteral("description"))
                     .toString(),
                 QStringLiteral("Process with Say it in French"));
        // The fixed names are sent again too, because the latest bind has to hold the complete
        // set.
        QVERIFY(bound.contains(QStringLiteral("processText")));

        const QString answer = QStringLiteral("Dites-le en français.");
        mock.setAnswerText(answer);
        QVERIFY(copy(QStringLiteral("say it in French")));
        // The backend records the call before the program has its answer. The log line shows that
        // the new name is ready, so the activation can't come too early.
        QTRY_VERIFY_WITH_TIMEOUT(logHas(QStringLiteral("Global shortcuts bound: ") +
                                        QStringList(bound.keys()).join(QStringLiteral(", "))),
                                 uiTimeout);
        QVERIFY(portal->control(QStringLiteral("Activate"), {QStringLiteral("prompt_") + french}));
        QTRY_COMPARE_WITH_TIMEOUT(clipboardText(), std::optional<QString>(answer), uiTimeout);
        QCOMPARE(mock.requests().size(), 1);
        // The text of the added prompt is in the request, so the key ran that prompt and not the
        // one selected otherwise.
        QVERIFY(QString::fromUtf8(mock.requests()[0].body)
                    .contains(QStringLiteral("Translate it into French.")));
    }

    // A portal that is slow to answer holds nothing up, and serves the
    // shortcuts once it answers.
    void aSlowPortalHoldsUpNothing() {
        portal = std::make_unique<TestPortal>();
        QVERIFY(portal->start(TestPortal::Backend::shortcuts));
        // Paused before the program starts, so its first question to the portal hangs. launch()
        // succeeding already shows that the start doesn't wait for an answer.
        QVERIFY(portal->pause());
        QVERIFY(launch(environment(true)));
        // A remote command is carried out while the portal is silent, so the program's event loop
        // isn't blocked by the open question.
        QVERIFY(succeeds(QStringLiteral(NUVREL_BINARY), {QStringLiteral("--switch-language")},
                         program->processEnvironment()));
        QTRY_COMPARE_WITH_TIMEOUT(
            QSettings(config->path() + QStringLiteral("/nuvrel/nuvrel.conf"), QSettings::IniFormat)
                .value(QStringLiteral("selectedLanguage"))
                .toString(),
            QStringLiteral("Spanish"), uiTimeout);
        // None of the language change came through the portal: its backend has not been called at
        // all.
        QCOMPARE(portal->calls().size(), 0);

        QVERIFY(portal->resume());
        QTRY_COMPARE_WITH_TIMEOUT(logCount(QStringLiteral("Global shortcuts bound: ")), 1,
                                  uiTimeout);
        QVERIFY(logHas(QStringLiteral("Global shortcuts: using the desktop portal (GlobalShortcuts "
                                      "version 1)")));
        // The command above moved the language to Spanish. One press through the portal moves it
        // one step further, to French, so the two ways act on the same state.
        QVERIFY(portal->control(QStringLiteral("Activate"), {QStringLiteral("switchLanguage")}));
        QTRY_COMPARE_WITH_TIMEOUT(
            QSettings(config->path() + QStringLiteral("/nuvrel/nuvrel.conf"), QSettings::IniFormat)
                .value(QStringLiteral("selectedLanguage"))
                .toString(),
            QStringLiteral("French"), uiTimeout);
    }

    // A portal that gains GlobalShortcuts while the program runs (it started
    // late, or restarted with its backend) takes over from the X key grabs.
    void aPortalThatComesLaterTakesOver() {
        portal = std::make_unique<TestPortal>();
        QVERIFY(portal->start(TestPortal::Backend::none));
        QVERIFY(launch(environment(true)));
        // The message means that the program has chosen the key grabs, so the key press below is
        // meant for them.
        QTRY_VERIFY_WITH_TIMEOUT(
            logHas(QStringLiteral("Shortcuts: this desktop has no global-shortcuts portal, so X "
                                  "key grabs stand in (they reach only X11 windows)")),
            uiTimeout);
        mock.setAnswerText(QStringLiteral("Grabbed by X."));
        QVERIFY(copy(QStringLiteral("grab me by the keys")));
        // A real key press on the X server. It matches the Ctrl+Alt+P stored by init(), which the
        // program has grabbed.
        QVERIFY(xdotool({"key", "--clearmodifiers", "ctrl+alt+p"}));
        QTRY_COMPARE_WITH_TIMEOUT(clipboardText(), std::optional<QString>("Grabbed by X."),
                                  uiTimeout);

        // The frontend is started last, after the backend runs and has been declared, so that it
        // finds GlobalShortcuts from its first moment.
        portal->stopFrontend();
        QVERIFY(portal->startBackend(false));
        QVERIFY(portal->declare(true));
        QVERIFY(portal->startFrontend());
        QTRY_COMPARE_WITH_TIMEOUT(logCount(QStringLiteral("Global shortcuts bound: ")), 1,
                                  uiTimeout);
        QVERIFY(logHas(QStringLiteral("Global shortcuts: using the desktop portal (GlobalShortcuts "
                                      "version 1)")));
        // A different answer from the one before, so the clipboard shows that this second press
        // was handled and not the first.
        mock.setAnswerText(QStringLiteral("Pressed through the portal."));
        QVERIFY(copy(QStringLiteral("press me through the portal")));
        QVERIFY(portal->control(QStringLiteral("Activate"), {QStringLiteral("processText")}));
        QTRY_COMPARE_WITH_TIMEOUT(clipboardText(),
                                  std::optional<QString>("Pressed through the portal."), uiTimeout);
        // One request for each of the two presses. Had both ways acted on the portal's press,
        // there would be three.
        QCOMPARE(mock.requests().size(), 2);
    }

    // Without the portal's GlobalShortcuts, or when told to, the X key grabs
    // serve the shortcuts exactly as before.
    void xKeyGrabsWithoutThePortal_data() {
        QTest::addColumn<bool>("wayland");
        QTest::addColumn<bool>("portalRunning");
        QTest::addColumn<bool>("withShortcuts"); // a backend with GlobalShortcuts behind it
        QTest::addColumn<QString>("forced");
        QTest::newRow("X11 session") << false << false << false << QString();
        QTest::newRow("X11 session, portal present") << false << true << true << QString();
        QTest::newRow("Wayland, portal without GlobalShortcuts")
            << true << true << false << QString();
        QTest::newRow("Wayland, told to use x11") << true << true << true << QStringLiteral("x11");
    }
    // Covers the ways to end up with key grabs: no Wayland session, a portal that lacks the
    // interface, or an explicit order. In each the key press must work and the portal must not be
    // asked for a session.
    void xKeyGrabsWithoutThePortal() {
        QFETCH(bool, wayland);
        QFETCH(bool, portalRunning);
        QFETCH(bool, withShortcuts);
        QFETCH(QString, forced);
        if (portalRunning) {
            portal = std::make_unique<TestPortal>();
            QVERIFY(portal->start(withShortcuts ? TestPortal::Backend::shortcuts
                                                : TestPortal::Backend::none));
        }
        QProcessEnvironment env = environment(wayland);
        // Set only when the row names a value, so the other rows test the program's own choice.
        if (!forced.isEmpty())
            env.insert(QStringLiteral("NUVREL_SHORTCUTS"), forced);
        QVERIFY(launch(env));

        const QString answer = QStringLiteral("Grabbed by X.");
        mock.setAnswerText(answer);
        QVERIFY(copy(QStringLiteral("grab me by the keys")));
        QVERIFY(xdotool({"key", "--clearmodifiers", "ctrl+alt+p"}));
        QTRY_COMPARE_WITH_TIMEOUT(clipboardText(), std::optional<QString>(answer), uiTimeout);
        QCOMPARE(mock.requests().size(), 1);
        // This prefix also matches lines that begin with Global shortcuts, so it rules out every
        // log line of the portal's side at once.
        QCOMPARE(logCount(QStringLiteral("Global shortcut")), 0);
        // The first row starts no portal, so there is no record to look at. In the others the
        // portal is there, and it must be left alone.
        if (portal)
            QCOMPARE(portal->callsOf(QStringLiteral("CreateSession")).size(), 0);
    }
};

QTEST_MAIN(TestPortalShortcutsDesktop)
#include "test_portal_shortcuts_desktop.moc"
