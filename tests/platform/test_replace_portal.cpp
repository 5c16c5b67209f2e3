// Typing through the desktop portal, against Debian's real xdg-desktop-portal
// frontend with the fake RemoteDesktop backend (and the fake GlobalShortcuts
// one): what happens when the user says no, when the desktop ends the
// session, when the shortcut is still held, and what is kept of the
// desktop's permission.

#include "core/log.h"
#include "fakes/desktop_support.h"
#include "fakes/fake_desktop.h"
#include "fakes/log_capture.h"
#include "mock_service.h"
#include "platform/linux/clipboard_pasteboard.h"
#include "platform/linux/portal_key_sender.h"
#include "platform/linux/portal_shortcut_registry.h"
#include "platform/linux/secret_service_store.h"
#include "platform/linux/xtest_key_sender.h"
#include "portal_support.h"
#include "processing/replace_selection.h"

#include <QDBusContext>
#include <QDateTime>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

namespace {

// In milliseconds. The polling waits return as soon as their condition holds, so the full time is
// spent only when a check is about to fail.
constexpr int timeout = 30000;
const QString apiKey = QStringLiteral("sk-replace-portal-0123456789");
const QString answer = QStringLiteral("The better sentence.");
// Misspelt on purpose to differ from the answer: the target window starts with this text, and the
// request to the service must end with it.
const QString selected = QStringLiteral("the sentense");
// The one reason unavailableReason() gives for the states refused, closed and missing alike; the
// tests tell them apart by state().
const QString refusal =
    QStringLiteral("Your desktop does not let Nuvrel type: the answer stays on the clipboard");
const QString onTheClipboard =
    QStringLiteral("Enhanced text is now on your clipboard. Use Ctrl+V to paste it.");

} // namespace

// The client side of a RemoteDesktop portal of version 2, as later
// xdg-desktop-portal frontends offer it: each call's answer comes as a
// Response on its Request, and Start hands out a new restore token where
// persist_mode was asked.
class PortalVersion2 : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.RemoteDesktop")
    Q_PROPERTY(uint AvailableDeviceTypes READ availableDeviceTypes)
    Q_PROPERTY(uint version READ version)
public:
    // In the initialiser the inner name is the parameter, which hides the member, so the member is
    // set from the argument.
    explicit PortalVersion2(QDBusConnection bus) : bus(std::move(bus)) {}
    // A bit mask in which 1 is the keyboard. noKeyboardOffered passes 2 to the fake backend to get
    // an offer without that bit.
    uint availableDeviceTypes() const { return 1; }
    uint version() const { return 2; }

    // Start() reads the last entry, so SelectDevices() has to come before it.
    QList<QVariantMap> selections; // SelectDevices' options, in order
    QStringList tokens;            // every token handed out
    // Empty until a Start() that follows a selection with persist_mode 2.
    QString token;                 // the last one

public Q_SLOTS:
    // Returns the Request's path; the session's own path follows in the Response as
    // session_handle. A caller ":1.42" with the session token "abc" gets ".../session/1_42/abc".
    QDBusObjectPath CreateSession(const QVariantMap& options) {
        const QString session =
            QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                .arg(caller(), options.value(QStringLiteral("session_handle_token")).toString());
        return answer(options, {{QStringLiteral("session_handle"), session}});
    }
    QDBusObjectPath SelectDevices(const QDBusObjectPath&, const QVariantMap& options) {
        selections << options;
        return answer(options, {});
    }
    // Works from the latest SelectDevices() options, whichever session they were for. A missing
    // persist_mode reads as 0, and then no token is made.
    QDBusObjectPath Start(const QDBusObjectPath&, const QString&, const QVariantMap& options) {
        QVariantMap results{{QStringLiteral("devices"), 1u}};
        if (selections.last().value(QStringLiteral("persist_mode")).toUInt() == 2) {
            // A fresh UUID for each Start, so a test can tell a replaced token from one that was
            // kept.
            token = QUuid::createUuid().toString(QUuid::WithoutBraces);
            tokens << token;
            results.insert(QStringLiteral("restore_token"), token);
        }
        return answer(options, results);
    }

private:
    // Turns the unique bus name into a path element: ":1.42" loses its colon and becomes "1_42".
    // message() is valid only while a D-Bus call is being handled, so this must run inside the
    // slot, not from a timer.
    QString caller() const {
        QString sender = message().service().mid(1);
        return sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    }
    // The Request's path, and its Response once the reply is on its way.
    QDBusObjectPath answer(const QVariantMap& options, const QVariantMap& results) {
        // Built from the caller's name and its handle_token, so the client can work out the same
        // path and listen there before it makes the call.
        const QString path =
            QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                .arg(caller(), options.value(QStringLiteral("handle_token")).toString());
        // The zero timer fires once the slot has returned and control is back in the event loop.
        // Emitted directly, the Response would overtake the method's reply. The path is captured
        // by value because the call's context is gone by then.
        QTimer::singleShot(0, this, [this, path, results] {
            QDBusMessage response = QDBusMessage::createSignal(
                path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
            // Response code 0 means success. It has to be unsigned, as the signal's signature is a
            // uint followed by a map.
            response << 0u << results;
            bus.send(response);
        });
        return QDBusObjectPath(path);
    }
    QDBusConnection bus;
};

// Qt Test runs init() and cleanup() around every test function and every data row. The portal is
// not started in init(): its arguments differ between tests, and thePermissionIsKept needs the
// portal's bus name free for its own frontend.
class TestReplacePortal : public QObject {
    Q_OBJECT

    std::unique_ptr<TestPortal> portal;
    std::unique_ptr<MockLlmServer> server;
    std::unique_ptr<FakeDesktop> fake;
    std::unique_ptr<PortalKeySender> keys;
    // Counts over the whole run and is not reset by init(). connectToBus() would hand back an
    // existing connection for a name already in use, so each sender gets a new number.
    int connections = 0;
    int availabilityChanges = 0;
    // Null in the tests that need no window to type into.
    std::unique_ptr<QProcess> target;

    void startPortal(const QStringList& remoteDesktopArguments = {}) {
        portal = std::make_unique<TestPortal>();
        QVERIFY(portal->startRemoteDesktop(QStringLiteral(FAKE_REMOTE_DESKTOP),
                                           remoteDesktopArguments));
        QVERIFY(portal->start(TestPortal::Backend::shortcuts));
    }

    // A sender on a connection of its own, as the program makes it.
    std::unique_ptr<PortalKeySender> makeKeys(CredentialStore* tokens = nullptr) {
        // The counter goes up before the name is built, so names begin at keys1, which is where
        // the loop in cleanup() starts.
        auto sender = std::make_unique<PortalKeySender>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                          QStringLiteral("keys%1").arg(++connections)),
            tokens);
        sender->setAvailabilityHandler([this] { ++availabilityChanges; });
        return sender;
    }

    // The last text the replace_target window reported.
    QString targetText() {
        QString last;
        // Takes whole lines only; a half-written one stays in the process's buffer for the next
        // call. A line such as TEXT ["abc"] loses its first 5 bytes, and the first element of the
        // JSON array is the text.
        while (target && target->canReadLine()) {
            const QByteArray line = target->readLine().trimmed();
            if (line.startsWith("TEXT "))
                lastSeen = QJsonDocument::fromJson(line.mid(5)).array().at(0).toString();
        }
        last = lastSeen;
        return last;
    }
    // Keeps the text between calls: QTRY_COMPARE polls targetText(), and a poll that finds no new
    // line must still return the last known text. init() clears it so that no text carries over
    // from an earlier row.
    QString lastSeen;

    // True once the window has reported READY and holds the focus. Both matter, because the keys
    // typed later go to whichever window is active.
    bool startTarget() {
        target = std::make_unique<QProcess>();
        target->start(QStringLiteral(REPLACE_TARGET), {QStringLiteral("line"), selected});
        // The order counts: the line is read only after the process has started and a complete
        // line has arrived.
        if (!target->waitForStarted(10000) ||
            !QTest::qWaitFor([&] { return target->canReadLine(); }, 15000) ||
            target->readLine().trimmed() != "READY")
            return false;
        // Used here just to read the active window's class, not to type.
        XTestKeySender x;
        return QTest::qWaitFor(
            [&] {
                // Checked on every poll; while another window is active, xdotool is asked again to
                // move the focus, since the target may not be visible yet on the first tries.
                if (x.activeWindow().windowClass.contains(QStringLiteral("replace_target")))
                    return true;
                desktop_support::xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                          QStringLiteral("--class"),
                                          QStringLiteral("replace_target"),
                                          QStringLiteral("windowfocus")});
                return false;
            },
            15000);
    }

private Q_SLOTS:
    // When a check fails here, Qt Test runs none of the test functions. That keeps tests which
    // take the focus, press keys and write to the keyring from running outside the test desktop.
    void initTestCase() {
        QVERIFY2(qEnvironmentVariable("NUVREL_IN_TEST_DESKTOP") == "1",
                 "run under scripts/test-desktop.sh");
        QVERIFY(QFileInfo::exists(QStringLiteral("/usr/libexec/xdg-desktop-portal")));
    }

    void init() {
        availabilityChanges = 0;
        lastSeen.clear();
        server = startMockService();
        QVERIFY(server);
        server->setAnswerText(answer);
        fake = std::make_unique<FakeDesktop>();
        fake->credentials.secret = apiKey;
    }

    // Runs after a failed test too, so it copes with members that were never set. The sender goes
    // first, while its bus connection and the portal are still there.
    void cleanup() {
        keys.reset();
        // Also covers names from earlier tests; disconnecting a name that is already gone does
        // nothing.
        for (int i = 1; i <= connections; ++i)
            QDBusConnection::disconnectFromBus(QStringLiteral("keys%1").arg(i));
        if (target) {
            // Waiting after the kill lets the process end before its QProcess is destroyed.
            target->kill();
            target->waitForFinished(5000);
            target.reset();
        }
        fake.reset();
        server.reset();
        portal.reset();
    }

    // The user says no, or the desktop ends the session later: the switch
    // says why, and a run works on the clipboard, with no key sent.
    void refusedOrClosed_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("the user says no") << "refuse";
        QTest::newRow("the desktop closes the session") << "close";
    }
    void refusedOrClosed() {
        QFETCH(QString, how);
        startPortal();
        // Set before prepare(), so that the first Start is already answered with 1, the portal's
        // code for a request the user cancelled.
        if (how == "refuse")
            QVERIFY(portal->controlRemoteDesktop(QStringLiteral("SetResponse"), {1u}));
        keys = makeKeys();
        QCOMPARE(keys->unavailableReason(), QString()); // nothing asked yet
        keys->prepare();
        if (how == "close") {
            // The session must be running first, or CloseSessions would have nothing to close.
            QTRY_COMPARE_WITH_TIMEOUT(keys->state(), PortalKeySender::State::ready, timeout);
            QCOMPARE(keys->unavailableReason(), QString());
            QVERIFY(portal->controlRemoteDesktop(QStringLiteral("CloseSessions")));
        }
        const auto expected =
            how == "refuse" ? PortalKeySender::State::refused : PortalKeySender::State::closed;
        // The answer comes over D-Bus, so the state is polled; once it is reached, the reason must
        // already be in place.
        QTRY_COMPARE_WITH_TIMEOUT(keys->state(), expected, timeout);
        QCOMPARE(keys->unavailableReason(), refusal);
        QVERIFY(availabilityChanges > 0);
        const QJsonObject start = portal->remoteDesktopCalls(QStringLiteral("Start")).value(0);
        QCOMPARE(start.value(QStringLiteral("response")).toInt(), how == "refuse" ? 1 : 0);
        // Only the keyboard is asked for. value(0) on an empty list gives an empty object, so a
        // missing call reads as 0 and fails the comparison instead of running past the end.
        QCOMPARE(portal->remoteDesktopCalls(QStringLiteral("SelectDevices"))
                     .value(0)
                     .value(QStringLiteral("options"))
                     .toObject()
                     .value(QStringLiteral("types"))
                     .toInt(),
                 1);
        QVERIFY(!keys->sendCombination(QKeyCombination(Qt::ControlModifier, Qt::Key_C)));

        // Text and count change together, as they would for one copy made by the user.
        fake->pasteboard.text = QStringLiteral("the user's copy");
        ++fake->pasteboard.count;
        auto delegate = fake->makeDelegate({.keys = keys.get()});
        delegate->setupMenu();
        // The switch is on, so what keeps this run on the clipboard is the sender's state, not the
        // setting.
        delegate->setReplaceSelection(true);
        delegate->processSelection();
        // The notification marks the end of the run; the request, the clipboard and the key log
        // are checked only after it.
        QTRY_VERIFY_WITH_TIMEOUT(!fake->notifications.requests.isEmpty() &&
                                     fake->notifications.requests.last().body == onTheClipboard,
                                 timeout);
        QCOMPARE(server->requests().size(), 1);
        QVERIFY(userMessage(server->requests()[0]).endsWith(QStringLiteral("the user's copy")));
        // With nothing pasted, the answer stays on the clipboard in place of the user's copy.
        QCOMPARE(fake->pasteboard.text, std::optional<QString>(answer));
        QVERIFY(portal->remoteDesktopCalls(QStringLiteral("NotifyKeyboardKeycode")).isEmpty());

        // The switch turned on again asks again.
        QVERIFY(portal->controlRemoteDesktop(QStringLiteral("SetResponse"), {0u}));
        // Starts afresh from refused as well as from closed. In the close row the earlier Start
        // was already answered with 0, so setting the response matters only for the refuse row.
        keys->prepare();
        QTRY_COMPARE_WITH_TIMEOUT(keys->state(), PortalKeySender::State::ready, timeout);
        QCOMPARE(keys->unavailableReason(), QString());
    }

    // A portal without a keyboard to offer: runs keep to the clipboard.
    void noKeyboardOffered() {
        startPortal({QStringLiteral("--devices"), QStringLiteral("2")});
        keys = makeKeys();
        keys->prepare();
        QTRY_COMPARE_WITH_TIMEOUT(keys->state(), PortalKeySender::State::missing, timeout);
        QCOMPARE(keys->unavailableReason(), refusal);
        // The sender decides from the offered device types, before any session is requested.
        QVERIFY(portal->remoteDesktopCalls(QStringLiteral("CreateSession")).isEmpty());
    }

    // The real program: the desktop is asked only once the switch is on (here
    // by a hand edit of the settings file), the session lives as long as
    // the program, and nothing of it reaches the settings file.
    void theProgramAsksOnceTheSwitchIsOn() {
        startPortal();
        QTemporaryDir config;
        QVERIFY(config.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A fresh directory keeps the program away from the user's own settings and tells the test
        // which file to edit.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        env.insert(QStringLiteral("NUVREL_KEYS"), QStringLiteral("portal"));
        env.insert(QStringLiteral("NUVREL_SHORTCUTS"), QStringLiteral("x11"));
        env.insert(QStringLiteral("NUVREL_API_KEY"), apiKey);
        env.insert(QStringLiteral("NUVREL_OPENAI_BASE_URL"), server->baseUrl());
        QProcess program;
        program.setProcessEnvironment(env);
        QStringList log;
        QByteArray partial;
        // Collects the output over all polls, so a line is found even if it arrived while another
        // was awaited. The match is on the whole line, not on a part of it.
        const auto logHas = [&](const QString& line) {
            log << desktop_support::takeLines(program, partial);
            return log.contains(line);
        };
        program.start(QStringLiteral(NUVREL_BINARY), {});
        QVERIFY(program.waitForStarted(timeout));
        // A failed check returns from the test early; this then ends the program. It is declared
        // after the process, so it runs before the process object is destroyed. After a normal
        // quit it does nothing.
        auto stop = qScopeGuard([&] {
            if (program.state() != QProcess::NotRunning) {
                program.kill();
                program.waitForFinished(5000);
            }
        });
        QTRY_VERIFY_WITH_TIMEOUT(
            logHas(QStringLiteral("Typing: the desktop portal offers a keyboard (RemoteDesktop "
                                  "version 1)")),
            timeout);
        // Waiting for this later step of the start-up gives a session asked for too early the time
        // to show up in the check below.
        QTRY_VERIFY_WITH_TIMEOUT(logHas(QStringLiteral("✅ Successfully loaded nuvrel icon")),
                                 timeout);
        QVERIFY(portal->remoteDesktopCalls(QStringLiteral("CreateSession")).isEmpty());

        const QString file = config.path() + QStringLiteral("/nuvrel/nuvrel.conf");
        {
            // The block ends the QSettings object's life, which writes the file at once.
            QSettings settings(file, QSettings::IniFormat);
            settings.setValue(QStringLiteral("replaceSelection"), true); // in [General]
        }
        QTRY_VERIFY_WITH_TIMEOUT(
            logHas(QStringLiteral("Typing: the desktop portal session started")), timeout);
        QCOMPARE(portal->remoteDesktopCalls(QStringLiteral("CreateSession")).size(), 1);
        const QString session = portal->remoteDesktopCalls(QStringLiteral("CreateSession"))
                                    .first()
                                    .value(QStringLiteral("session"))
                                    .toString();
        QVERIFY2(session.endsWith(QStringLiteral("/nuvrel")), qPrintable(session));

        // A second process of the same binary, which makes the running one quit by itself, so the
        // session's Close can be checked.
        const desktop_support::Finished quit =
            desktop_support::run(QStringLiteral(NUVREL_BINARY), {QStringLiteral("--quit")});
        QVERIFY(quit.ok);
        QTRY_COMPARE_WITH_TIMEOUT(program.state(), QProcess::NotRunning, timeout);
        QTRY_COMPARE_WITH_TIMEOUT(portal->remoteDesktopCalls(QStringLiteral("Close")).size(), 1,
                                  timeout);
        QFile settings(file);
        // Read after the program has ended, so its last writes are included.
        QVERIFY(settings.open(QIODevice::ReadOnly));
        const QByteArray stored = settings.readAll();
        QVERIFY(!stored.contains("token"));
        QVERIFY(!stored.contains("session"));
    }

    // The portal restarts (an update, a crash): its sessions are gone, and a
    // session that was running is started again with the new one; keys wait
    // for it meanwhile.
    void aRestartedPortalGetsANewSession() {
        startPortal();
        keys = makeKeys();
        keys->prepare();
        QTRY_COMPARE_WITH_TIMEOUT(keys->state(), PortalKeySender::State::ready, timeout);
        // Only the frontend stops. The backend's record of calls goes on, which is why two Start
        // calls are counted further down.
        portal->stopFrontend();
        QTRY_COMPARE_WITH_TIMEOUT(keys->state(), PortalKeySender::State::missing, timeout);
        QCOMPARE(keys->unavailableReason(), refusal);
        // Fails at once and is not queued: the key order checked at the end holds one combination,
        // not two.
        QVERIFY(!keys->sendCombination(QKeyCombination(Qt::ControlModifier, Qt::Key_C)));
        QVERIFY(portal->startFrontend());
        // No second prepare() here: the sender has to notice the new frontend and start a session
        // by itself.
        QTRY_COMPARE_WITH_TIMEOUT(keys->state(), PortalKeySender::State::ready, timeout);
        QCOMPARE(portal->remoteDesktopCalls(QStringLiteral("Start")).size(), 2);
        QVERIFY(keys->sendCombination(QKeyCombination(Qt::ControlModifier, Qt::Key_C)));
        // The sender returns before the backend has recorded the calls, hence the polling. A plus
        // is a press and a minus a release, so Ctrl encloses the letter.
        QTRY_COMPARE_WITH_TIMEOUT(
            keyOrder(portal->remoteDesktopCalls(QStringLiteral("NotifyKeyboardKeycode"))),
            (QStringList{"+29", "+46", "-46", "-29"}), timeout);
    }

    // A shortcut that came through the portal is let go when its Deactivated
    // signal comes: the copy waits for it, within the same bounds as the
    // X keyboard's (1.5 s).
    void theShortcutIsLetGoFirst_data() {
        QTest::addColumn<int>("holdMs"); // -1: never let go
        QTest::newRow("let go after 300 ms") << 300;
        QTest::newRow("held past 1.5 s") << -1;
    }
    void theShortcutIsLetGoFirst() {
        QFETCH(int, holdMs);
        startPortal();
        // Set before the registry is built from these preferences.
        fake->preferences->setValue(QStringLiteral("shortcuts/processText"),
                                    QStringLiteral("Ctrl+Alt+P"));
        PortalShortcutRegistry registry(*fake->preferences, QDBusConnection::sessionBus());
        keys = makeKeys();
        // The sender asks the registry whether the shortcut is still down; the registry follows
        // the portal's signals.
        keys->setShortcutHeld([&registry] { return registry.anyShortcutHeld(); });
        keys->prepare();
        QTRY_COMPARE_WITH_TIMEOUT(keys->state(), PortalKeySender::State::ready, timeout);

        // A real clipboard instead of the fake one: the target window is a separate process, and
        // its copy and paste go through the desktop.
        ClipboardPasteboard pasteboard;
        pasteboard.setString(QStringLiteral("the user's copy"));
        auto delegate = fake->makeDelegate(
            {.pasteboard = &pasteboard, .shortcuts = &registry, .keys = keys.get()});
        delegate->setReplaceSelection(true);
        delegate->applicationDidFinishLaunching();
        // Either call will do, as the registry may bind the shortcut or find it already bound.
        QTRY_VERIFY_WITH_TIMEOUT(!portal->callsOf(QStringLiteral("BindShortcuts")).isEmpty() ||
                                     !portal->callsOf(QStringLiteral("ListShortcuts")).isEmpty(),
                                 timeout);
        // An empty text means the shortcut is not yet known, and activating it then would be too
        // early.
        QTRY_VERIFY_WITH_TIMEOUT(registry.displayText(QStringLiteral("processText")) != QString(),
                                 timeout);
        QVERIFY(startTarget());

        QVERIFY(portal->control(QStringLiteral("Activate"), {QStringLiteral("processText")}));
        qint64 letGo = 0;
        if (holdMs >= 0) {
            QTest::qWait(holdMs); // the user holds the keys this long
            // Taken before Deactivate is sent, so it is a lower bound: a key that waited for the
            // release cannot carry an earlier time.
            letGo = QDateTime::currentMSecsSinceEpoch();
            QVERIFY(portal->control(QStringLiteral("Deactivate"), {QStringLiteral("processText")}));
        }
        // The notification is awaited first, because right after Activate the run may not have
        // begun and would look finished. The replacer may be null, which counts as not busy.
        QTRY_VERIFY_WITH_TIMEOUT(!fake->notifications.requests.isEmpty(), timeout);
        QTRY_VERIFY_WITH_TIMEOUT(
            !delegate->isAutoProcessing &&
                (!delegate->selectionReplacer || !delegate->selectionReplacer->isBusy()),
            timeout);

        const QList<QJsonObject> typed =
            portal->remoteDesktopCalls(QStringLiteral("NotifyKeyboardKeycode"));
        if (holdMs < 0) {
            // A shortcut that is never let go ends the run before the copy: one notification, no
            // key and no request to the service.
            QCOMPARE(fake->notifications.titles(), QStringList{QStringLiteral("Keys Still Held")});
            QVERIFY(typed.isEmpty());
            QVERIFY(server->requests().isEmpty());
            return;
        }
        QVERIFY(!typed.isEmpty());
        // Ctrl+C, then Ctrl+V, each key after the one before (evdev codes).
        QCOMPARE(keyOrder(typed),
                 (QStringList{"+29", "+46", "-46", "-29", "+29", "+47", "-47", "-29"}));
        // Not one key before the desktop said the shortcut was let go.
        QVERIFY2(typed.first().value(QStringLiteral("time")).toInteger() >= letGo,
                 qPrintable(QStringLiteral("%1 < %2")
                                .arg(typed.first().value(QStringLiteral("time")).toInteger())
                                .arg(letGo)));
        QCOMPARE(fake->notifications.requests.last().body,
                 QStringLiteral("Your selection was replaced."));
        QTRY_COMPARE(targetText(), answer);
        // The request carries the selection, not the text that was on the clipboard beforehand.
        QVERIFY(userMessage(server->requests()[0]).endsWith(selected));
        // Copy and paste both went through the clipboard, so the user's own text has to be put
        // back afterwards.
        QCOMPARE(pasteboard.string(), std::optional<QString>(QStringLiteral("the user's copy")));
    }

    // Where the portal can keep the permission (RemoteDesktop version 2 and
    // later), the token it gives back is kept in the keyring, never in the
    // log, and the next start hands it back, so the desktop does not ask
    // again. Debian 12's frontend has version 1: a frontend of version 2
    // stands in for it here.
    void thePermissionIsKept() {
        QDBusConnection frontendBus =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("portal2"));
        PortalVersion2 frontend(frontendBus);
        // Exports slots and properties; the Response signals are built by hand in answer(). The
        // object is registered before the service name, so a client that sees the name can call it
        // straight away.
        QVERIFY(frontendBus.registerObject(
            QStringLiteral("/org/freedesktop/portal/desktop"), &frontend,
            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
        QVERIFY(frontendBus.registerService(TestPortal::frontendName));
        QStringList log;
        // Held in an optional so that the guard below can end the capture first. The list is
        // declared before it and outlives it.
        std::optional<LogCapture> capture(std::in_place, log);
        auto unregister = qScopeGuard([&] {
            capture.reset();
            frontendBus.unregisterService(TestPortal::frontendName);
            QDBusConnection::disconnectFromBus(QStringLiteral("portal2"));
        });

        SecretServiceStore store;
        // The keyring outlasts a test run, and a token left in it would be handed back at the
        // first start. After an empty one, SelectDevices carries no restore_token.
        QCOMPARE(store.write(PortalKeySender::tokenAccount, QString()).ok, true);
        keys = makeKeys(&store);
        keys->prepare();
        QTRY_COMPARE_WITH_TIMEOUT(keys->state(), PortalKeySender::State::ready, timeout);
        QCOMPARE(keys->portalVersion(), 2u);
        QCOMPARE(frontend.selections.size(), 1);
        QCOMPARE(frontend.selections[0].value(QStringLiteral("persist_mode")).toUInt(), 2u);
        QVERIFY(!frontend.selections[0].contains(QStringLiteral("restore_token")));
        // Polled, as the token may reach the keyring a little after the state turns ready.
        QTRY_COMPARE_WITH_TIMEOUT(store.read(PortalKeySender::tokenAccount).secret, frontend.token,
                                  timeout);

        // The next start: the token goes back, and the desktop answers with a
        // new one, which replaces it.
        keys.reset();
        // A new object that knows nothing of the first session, so the token it hands back can
        // only come from the store.
        keys = makeKeys(&store);
        keys->prepare();
        QTRY_COMPARE_WITH_TIMEOUT(keys->state(), PortalKeySender::State::ready, timeout);
        QCOMPARE(frontend.selections.size(), 2);
        const QString first = frontend.tokens.value(0);
        QCOMPARE(frontend.selections[1].value(QStringLiteral("restore_token")).toString(), first);
        // Makes sure the comparison that follows cannot pass with the old token still in the
        // keyring.
        QVERIFY(frontend.token != first);
        QTRY_COMPARE_WITH_TIMEOUT(store.read(PortalKeySender::tokenAccount).secret, frontend.token,
                                  timeout);
        for (const QString& line : std::as_const(log)) {
            QVERIFY2(!line.contains(first) && !line.contains(frontend.token), qPrintable(line));
        }
        // Shows that the capture did record the step where the token is kept; otherwise the search
        // above could pass on a log that lacks it.
        QVERIFY(!log.filter(QStringLiteral("permission kept")).isEmpty());
    }
};

// The classes with Q_OBJECT are defined in a .cpp file, so moc's output is included after them.
QTEST_MAIN(TestReplacePortal)
#include "test_replace_portal.moc"
