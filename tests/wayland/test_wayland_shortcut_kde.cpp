// The real program on headless KWin as on a Plasma session: its shortcuts go
// through Debian's xdg-desktop-portal frontend to KDE's own portal backend
// (xdg-desktop-portal-kde), which keeps them in KWin's kglobalaccel. A press
// is made without a keyboard, through kglobalaccel on D-Bus, while a native
// Wayland window has the focus: what the user copied there is sent, and the
// answer is what the user's other programs paste.

#include "fake_notification_server.h"
#include "mock_llm_server.h"
#include "wayland_support.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

using namespace wayland_support;

namespace {

// Builds the chain of processes that a KDE shortcut press travels through, triggers the press over
// D-Bus and follows the copied text to the mock server and the answer back to the clipboard. The
// order of setup matters: the shortcut service must be on the bus, then come the portal backend,
// the frontend, the focused window and the program, with a wait after each portal process for its
// bus name. Once the program has its shortcuts, the object that holds them is looked up, and
// presses are sent to it. The portal processes log into a temporary folder, from which failure
// messages are drawn.
const QString kdeBackendName = QStringLiteral("org.freedesktop.impl.portal.desktop.kde");
const QString frontendName = QStringLiteral("org.freedesktop.portal.Desktop");
const QString shortcutService = QStringLiteral("org.kde.kglobalaccel");

// Asks the bus for the name's present state without starting the service. A failed query reads as
// false, so callers can simply poll it.
bool owned(const QString& name) {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
}

// KDE's portal backend as D-Bus would start it: the program its service
// file names.
QString kdeBackendProgram() {
    QFile service(QStringLiteral("/usr/share/dbus-1/services/") + kdeBackendName +
                  QStringLiteral(".service"));
    // An empty result, here or when no Exec line matches, is what startPortal() reports as not
    // installed.
    if (!service.open(QIODevice::ReadOnly))
        return {};
    // The multiline option lets ^ match at the Exec line wherever it stands in the file. \S+ stops
    // at the first space, so "Exec=/a/b --flag" yields "/a/b".
    const QRegularExpression exec(QStringLiteral("^Exec=(\\S+)"),
                                  QRegularExpression::MultilineOption);
    return exec.match(QString::fromUtf8(service.readAll())).captured(1);
}

// Waits up to 20 seconds for the answer. A failure comes back as a message of another type, so
// callers must check for ReplyMessage before they use the arguments.
QDBusMessage callShortcutService(const QString& path, const QString& interface,
                                 const QString& method, const QVariantList& arguments = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(shortcutService, path, interface, method);
    call.setArguments(arguments);
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 20000);
}

} // namespace

// One program and one portal session serve all data rows; between rows only the mock, the
// notifications and the log are cleared. A row can therefore find the clipboard as the row before
// it left it.
class TestWaylandShortcutKde : public QObject {
    Q_OBJECT

    const QString apiKey = QStringLiteral("sk-kde-") + QUuid::createUuid().toString(QUuid::Id128);
    const QString nuvrel = QStringLiteral(NUVREL_BINARY);
    MockLlmServer mock;
    std::unique_ptr<FakeNotificationServer> notifications;
    // Declared before the processes that keep settings and logs in it: members are destroyed in
    // reverse order, so the folder is removed after them.
    QTemporaryDir portalDir;
    QProcess backend;
    QProcess frontend;
    std::unique_ptr<QProcess> window;
    std::unique_ptr<QProcess> owner;
    QProcess program;
    QStringList log;
    QByteArray partialLine;
    // kglobalaccel's object for the program's shortcuts.
    QString component;

    void readLog() { log << takeLines(program, partialLine); }
    // Callers check the number of requests first, so that the index exists. Only the end is
    // compared, because the instruction stands before the text.
    bool sent(int index, const QString& text) const { return sentText(mock, index).endsWith(text); }

    // Only KDE's backend, for the global shortcuts, in a folder of the
    // test's own: the portal definitions installed on the machine take no
    // part.
    bool startPortal() {
        const QString backendProgram = kdeBackendProgram();
        if (backendProgram.isEmpty() || !QFileInfo(backendProgram).isExecutable()) {
            qWarning("xdg-desktop-portal-kde is not installed (scripts/install-deps.sh)");
            return false;
        }
        const QString dir = portalDir.path();
        // /data and /config stay empty: the frontend is pointed at them so that it finds none of
        // the machine's definitions there.
        for (const char* sub : {"/portals", "/data", "/config", "/backend-config"}) {
            if (!QDir().mkpath(dir + QLatin1String(sub)))
                return false;
        }
        QFile declaration(dir + QStringLiteral("/portals/kde.portal"));
        if (!declaration.open(QIODevice::WriteOnly))
            return false;
        // UseIn=KDE matches the XDG_CURRENT_DESKTOP given to the frontend below, and the
        // Interfaces line limits this backend to global shortcuts.
        declaration.write(QStringLiteral("[portal]\nDBusName=%1\nInterfaces=org.freedesktop.impl."
                                         "portal.GlobalShortcuts;\nUseIn=KDE\n")
                              .arg(kdeBackendName)
                              .toUtf8());
        // Closing flushes the declaration to disk before the frontend starts and reads it.
        declaration.close();

        QProcessEnvironment backendEnvironment = QProcessEnvironment::systemEnvironment();
        backendEnvironment.insert("QT_QPA_PLATFORM", "wayland");
        backendEnvironment.insert("XDG_CURRENT_DESKTOP", "KDE");
        // Keeps the backend away from the settings of the user who runs the test.
        backendEnvironment.insert("XDG_CONFIG_HOME", dir + QStringLiteral("/backend-config"));
        backend.setProcessEnvironment(backendEnvironment);
        backend.setStandardOutputFile(dir + QStringLiteral("/backend.log"));
        backend.setStandardErrorFile(dir + QStringLiteral("/backend.log"));
        backend.start(backendProgram, {});
        // The name must be taken before the frontend asks for it; otherwise D-Bus could start a
        // second backend from the service file, without the environment and log files set here.
        if (!QTest::qWaitFor([] { return owned(kdeBackendName); }, uiTimeout))
            return false;

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Debian 12's frontend reads its definitions from XDG_DESKTOP_PORTAL_DIR
        // alone; later ones also read portals.conf from the XDG data and
        // config folders and the definitions from XDG_DATA_DIRS.
        environment.insert("XDG_DESKTOP_PORTAL_DIR", dir + QStringLiteral("/portals"));
        environment.insert("XDG_DATA_DIRS", dir + QStringLiteral("/data"));
        environment.insert("XDG_DATA_HOME", dir + QStringLiteral("/data"));
        environment.insert("XDG_CONFIG_DIRS", dir + QStringLiteral("/config"));
        environment.insert("XDG_CONFIG_HOME", dir + QStringLiteral("/config"));
        environment.insert("XDG_CURRENT_DESKTOP", "KDE");
        // GLib looks for schemas through XDG_DATA_DIRS, which now points to an empty folder, so
        // the machine's schema folder has to be named separately.
        environment.insert("GSETTINGS_SCHEMA_DIR", "/usr/share/glib-2.0/schemas");
        frontend.setProcessEnvironment(environment);
        frontend.setStandardOutputFile(dir + QStringLiteral("/frontend.log"));
        frontend.setStandardErrorFile(dir + QStringLiteral("/frontend.log"));
        // --replace takes the bus name over from a frontend that is already running in the
        // session.
        frontend.start(QStringLiteral("/usr/libexec/xdg-desktop-portal"), {"--replace"});
        return QTest::qWaitFor(
            [this] {
                // That the name is owned would not be enough, as an earlier frontend may hold it
                // until it is replaced. Comparing process ids waits for the one started here.
                return QDBusConnection::sessionBus()
                           .interface()
                           ->servicePid(frontendName)
                           .value() == static_cast<uint>(frontend.processId());
            },
            uiTimeout);
    }

    // The component whose shortcuts include the program's, as KDE named it
    // for the program's portal session.
    QString findComponent() {
        // Asks for every component's object path, then asks each one for its shortcut names and
        // returns the first that lists processText.
        const QDBusMessage reply = callShortcutService(QStringLiteral("/kglobalaccel"),
                                                       QStringLiteral("org.kde.KGlobalAccel"),
                                                       QStringLiteral("allComponents"));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        // Qt hands over an array of object paths still encoded, so it has to be unpacked into a
        // typed list.
        const QDBusArgument paths = reply.arguments().constFirst().value<QDBusArgument>();
        QList<QDBusObjectPath> list;
        paths >> list;
        for (const QDBusObjectPath& path : std::as_const(list)) {
            const QDBusMessage names =
                callShortcutService(path.path(), QStringLiteral("org.kde.kglobalaccel.Component"),
                                    QStringLiteral("shortcutNames"));
            // A component that answers with an error is passed over, and the search goes on with
            // the next.
            if (names.type() == QDBusMessage::ReplyMessage && !names.arguments().isEmpty() &&
                names.arguments().constFirst().toStringList().contains("processText"))
                return path.path();
        }
        // Empty means not found so far; initTestCase() calls again until its time is up.
        return {};
    }

    // A press of the shortcut, as KDE's shortcut service hands it on.
    bool press(const QString& id) {
        // Needs component, which initTestCase() fills in. True means only that the service
        // accepted the call, not that the program received the press, so the test goes on to wait
        // for the program's log line.
        return callShortcutService(component, QStringLiteral("org.kde.kglobalaccel.Component"),
                                   QStringLiteral("invokeShortcut"), {id})
                   .type() == QDBusMessage::ReplyMessage;
    }

    // Joins the program's output with the last 4000 bytes of each portal log. A log that cannot be
    // opened is left out, so this also works when startPortal() fails early.
    QString diagnostics() const {
        QString text = log.join('\n');
        for (const char* name : {"/backend.log", "/frontend.log"}) {
            QFile file(portalDir.path() + QLatin1String(name));
            if (file.open(QIODevice::ReadOnly))
                text += QStringLiteral("\n--- ") + QLatin1String(name) + '\n' +
                        QString::fromUtf8(file.readAll().right(4000));
        }
        return text;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariable("NUVREL_TEST_COMPOSITOR") == "kwin",
                 "run under scripts/test-wayland.sh kwin");
        // KWin may put its shortcut service on the bus some time after the compositor is up, hence
        // a wait and not a single check.
        QVERIFY2(QTest::qWaitFor([] { return owned(shortcutService); }, uiTimeout),
                 "KWin's shortcut service is not on the session bus");
        QVERIFY(mock.listen());
        notifications = std::make_unique<FakeNotificationServer>(QDBusConnection::sessionBus());
        QVERIFY(notifications->start());
        QVERIFY2(startPortal(), qPrintable(diagnostics()));

        QProcessEnvironment windowEnvironment = QProcessEnvironment::systemEnvironment();
        windowEnvironment.insert("QT_QPA_PLATFORM", "wayland");
        window = startHelper(WAYLAND_CLIENT_HELPER, "window", "shown", windowEnvironment);
        QVERIFY(window);

        QProcessEnvironment environment = environmentWithService(mock.baseUrl());
        environment.insert("NUVREL_API_KEY", apiKey);
        environment.insert("XDG_CURRENT_DESKTOP", "KDE");
        // The program's own choices, as on a user's Plasma session.
        environment.remove("NUVREL_SHORTCUTS");
        environment.remove("NUVREL_CLIPBOARD");
        environment.remove("QT_QPA_PLATFORM");
        program.setProcessEnvironment(environment);
        // Standard error goes to a file of its own; the log that the tests search holds standard
        // output alone.
        program.setStandardErrorFile(QDir::tempPath() + "/nuvrel-kde-stderr.txt");
        connect(&program, &QProcess::readyReadStandardOutput, this, [this] { readLog(); });
        program.start(nuvrel, {});
        QVERIFY(program.waitForStarted());
        // Either wording will do, as long as processText is among the names. The \b on both sides
        // keeps a longer name such as processTextAgain from matching.
        QTRY_VERIFY2_WITH_TIMEOUT(
            !log.filter(QRegularExpression("^Global shortcuts (bound|listed): .*\\bprocessText\\b"))
                 .isEmpty(),
            qPrintable(diagnostics()), uiTimeout);
        // Not waited for: the program must have logged its clipboard backend by the time its
        // shortcuts are reported.
        QVERIFY(log.contains(
            "Clipboard: Wayland data-control (zwlr_data_control_manager_v1 version 2)"));
        // The service may list the component later than the program logs its shortcuts. Each poll
        // searches again and stores the result, so component holds the path for press() once the
        // wait succeeds.
        QTRY_VERIFY2_WITH_TIMEOUT(!(component = findComponent()).isEmpty(),
                                  qPrintable(diagnostics()), uiTimeout);
    }
    void init() {
        QCOMPARE(program.state(), QProcess::Running);
        mock.reset();
        notifications->clear();
        // Drops the previous row's lines; otherwise its "Global shortcut activated" would satisfy
        // the next row's wait before the press had arrived.
        log.clear();
    }
    void cleanupTestCase() {
        // A program that has already ended cannot answer --quit, so the command is sent only while
        // it runs.
        if (program.state() != QProcess::NotRunning) {
            run(nuvrel, {"--quit"});
            waitOrKill(program);
        }
        end(owner);
        end(window);
        // The frontend goes first because it is the backend's client. Each gets ten seconds to end
        // by itself before it is killed, and the last wait collects a killed process before its
        // QProcess is destroyed.
        for (QProcess* p : {&frontend, &backend}) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(10000))
                    p->kill();
                p->waitForFinished(5000);
            }
        }
    }

    // Each press sends what was copied last in the Wayland window, never the
    // previous answer, and the answer is what the other programs paste.
    void theShortcutProcessesTheWaylandCopy_data() {
        QTest::addColumn<QString>("copiedText");
        QTest::addColumn<QString>("answer");
        QTest::newRow("first press") << "Grüße aus Köln 👋"
                                     << "Greetings from Cologne 👋";
        // Relies on the row before it: the clipboard still holds "Greetings from Cologne 👋" at the
        // start, so sending a stale answer would be noticed.
        QTest::newRow("right after a success") << "a second copy, made in the Wayland window"
                                               << "A second copy.";
    }
    void theShortcutProcessesTheWaylandCopy() {
        QFETCH(QString, copiedText);
        QFETCH(QString, answer);
        // The answer and the copy must both be in place before the press, which sets the program
        // to work at once.
        mock.setAnswerText(answer);
        copyText(owner, copiedText);

        QVERIFY(press("processText"));

        // readLog() fills the log from a signal, so the wait has to run the event loop, as the
        // QTRY macros do.
        QTRY_VERIFY2_WITH_TIMEOUT(log.contains("Global shortcut activated: processText"),
                                  qPrintable(diagnostics()), uiTimeout);
        // The whole list is compared, so an error notice or a second run would fail here as well.
        QTRY_COMPARE_WITH_TIMEOUT(notifications->summaries(),
                                  (QStringList{"Processing Text", "Text Enhanced"}), uiTimeout);
        QCOMPARE(mock.requests().size(), 1);
        QVERIFY(sent(0, copiedText));
        QCOMPARE(pasted(), std::optional<QByteArray>(answer.toUtf8()));
        // wl-copy exits when it loses the clipboard, so its end confirms that the answer took over
        // ownership.
        QTRY_COMPARE_WITH_TIMEOUT(owner->state(), QProcess::NotRunning, uiTimeout);
    }
};

QTEST_MAIN(TestWaylandShortcutKde)
#include "test_wayland_shortcut_kde.moc"
