// The real program on a Wayland session whose compositor passes nothing to
// the X server (Xvfb stands in for XWayland), with a native Wayland window
// focused: what the user copies there is what is sent, and the answer is
// what the user's other programs paste.

#include "fake_notification_server.h"
#include "mock_llm_server.h"
#include "wayland_support.h"

#include <QDBusConnection>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

using namespace wayland_support;

class TestWaylandMainJob : public QObject {
    Q_OBJECT

    const QString apiKey = QStringLiteral("sk-wl-") + QUuid::createUuid().toString(QUuid::Id128);
    const QString nuvrel = QStringLiteral(NUVREL_BINARY);
    MockLlmServer mock;
    std::unique_ptr<FakeNotificationServer> notifications;
    std::unique_ptr<QProcess> window;
    std::unique_ptr<QProcess> owner;
    QProcess program;
    QStringList log;
    QStringList fullLog;
    QByteArray partialLine;

    void readLog() {
        const QStringList lines = takeLines(program, partialLine);
        log << lines;
        fullLog << lines;
    }
    // The text follows the instruction in the one user message.
    bool sent(int index, const QString& text) const { return sentText(mock, index).endsWith(text); }
    QProcessEnvironment programEnvironment() const {
        QProcessEnvironment environment = environmentWithService(mock.baseUrl());
        environment.insert("NUVREL_API_KEY", apiKey);
        // Shortcuts are not under test: the machine's portal stays out.
        environment.insert("NUVREL_SHORTCUTS", "x11");
        // The program's own choice of platform, as on a user's session.
        environment.remove("QT_QPA_PLATFORM");
        environment.insert("XDG_CURRENT_DESKTOP",
                           qEnvironmentVariable("NUVREL_TEST_COMPOSITOR") == "kwin" ? "KDE"
                                                                                    : "sway");
        return environment;
    }
    void startProgram(const QProcessEnvironment& environment) {
        fullLog.clear();
        program.setProcessEnvironment(environment);
        QVERIFY(launchListening(program, nuvrel));
        QVERIFY2(program.state() == QProcess::Running,
                 qPrintable(fullLog.join('\n') + program.readAllStandardError()));
    }
    void quitProgram() {
        if (program.state() == QProcess::NotRunning)
            return;
        remoteCommand(nuvrel, "--quit");
        waitOrKill(program);
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(!qEnvironmentVariable("WAYLAND_DISPLAY").isEmpty(),
                 "run under scripts/test-wayland.sh");
        QVERIFY(mock.listen());
        notifications = std::make_unique<FakeNotificationServer>(QDBusConnection::sessionBus());
        QVERIFY(notifications->start());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "wayland");
        window = startHelper(WAYLAND_CLIENT_HELPER, "window", "shown", environment);
        QVERIFY(window);
        program.setStandardErrorFile(QDir::tempPath() + "/nuvrel-wayland-stderr.txt");
        connect(&program, &QProcess::readyReadStandardOutput, this, [this] { readLog(); });
        startProgram(programEnvironment());
        QTRY_VERIFY2_WITH_TIMEOUT(
            fullLog.contains(
                "Clipboard: Wayland data-control (zwlr_data_control_manager_v1 version 2)"),
            qPrintable(fullLog.join('\n')), uiTimeout);
    }
    void init() {
        QCOMPARE(program.state(), QProcess::Running);
        mock.reset();
        notifications->clear();
        log.clear();
    }
    void cleanupTestCase() {
        quitProgram();
        end(owner);
        end(window);
    }

    // Each run sends what was copied last in the Wayland window, never the
    // previous answer, and the answer is what the other programs paste.
    void theRemoteCommandProcessesTheWaylandCopy_data() {
        QTest::addColumn<QString>("copiedText");
        QTest::addColumn<QString>("answer");
        QTest::newRow("first run") << "Grüße aus Köln 👋"
                                   << "Greetings from Cologne 👋";
        QTest::newRow("right after a success") << "a second copy, made in the Wayland window"
                                               << "A second copy.";
    }
    void theRemoteCommandProcessesTheWaylandCopy() {
        QFETCH(QString, copiedText);
        QFETCH(QString, answer);
        mock.setAnswerText(answer);
        copyText(owner, copiedText);

        QVERIFY(remoteCommand(nuvrel, "--process"));

        QTRY_COMPARE_WITH_TIMEOUT(notifications->summaries(),
                                  (QStringList{"Processing Text", "Text Enhanced"}), uiTimeout);
        QCOMPARE(mock.requests().size(), 1);
        QVERIFY(sent(0, copiedText));
        QCOMPARE(pasted(), std::optional<QByteArray>(answer.toUtf8()));
        // wl-copy lost the clipboard to the answer.
        QTRY_COMPARE_WITH_TIMEOUT(owner->state(), QProcess::NotRunning, uiTimeout);
    }

    void restorePutsTheCopyBack() {
        QVERIFY(remoteCommand(nuvrel, "--restore-clipboard"));
        QTRY_COMPARE_WITH_TIMEOUT(
            pasted(), std::optional<QByteArray>("a second copy, made in the Wayland window"),
            uiTimeout);
        QVERIFY(remoteCommand(nuvrel, "--restore-clipboard"));
        QTRY_COMPARE_WITH_TIMEOUT(pasted(), std::optional<QByteArray>("A second copy."), uiTimeout);
    }

    // Auto mode announces each Wayland copy once, and never the answer.
    void autoModeAnnouncesWaylandCopiesOnly() {
        QVERIFY(remoteCommand(nuvrel, "--toggle-auto-mode"));
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("Clipboard monitoring started"), uiTimeout);
        copyText(owner, QStringLiteral("copied with auto mode on"));
        QTRY_COMPARE_WITH_TIMEOUT(notifications->bodiesOf("Text Captured").size(), 1, uiTimeout);

        mock.setAnswerText(QStringLiteral("the answer in auto mode"));
        QVERIFY(remoteCommand(nuvrel, "--process"));
        QTRY_VERIFY_WITH_TIMEOUT(notifications->summaries().contains("Text Enhanced"), uiTimeout);
        QCOMPARE(pasted(), std::optional<QByteArray>("the answer in auto mode"));
        // A later copy is announced: every change before it has been seen.
        copyText(owner, QStringLiteral("the next copy"));
        QTRY_COMPARE_WITH_TIMEOUT(notifications->bodiesOf("Text Captured").size(), 2, uiTimeout);
        QCOMPARE(log.filter("Clipboard changed: ").size(), 2);
        QVERIFY(log.contains("Clipboard changed: copied with auto mode on..."));
        QVERIFY(log.contains("Clipboard changed: the next copy..."));
        QVERIFY(remoteCommand(nuvrel, "--toggle-auto-mode"));
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("Clipboard monitoring stopped"), uiTimeout);
        // Its notice too, so that it is no later test's.
        QTRY_VERIFY_WITH_TIMEOUT(notifications->summaries().contains("Nuvrel Auto Mode Disabled"),
                                 uiTimeout);
    }

    // With an X11 window focused (through XWayland), what the user copies
    // there reaches the Wayland clipboard, which Nuvrel reads and answers
    // on; the X11 window pastes the answer.
    void anXWaylandWindowFocused() {
        const QString xwayland = qEnvironmentVariable("NUVREL_TEST_XWAYLAND_DISPLAY");
        if (xwayland.isEmpty())
            QSKIP("this compositor runs no XWayland here");
        QProcessEnvironment x11 = QProcessEnvironment::systemEnvironment();
        x11.insert("DISPLAY", xwayland);
        x11.insert("QT_QPA_PLATFORM", "xcb");
        auto x11Window = startHelper(WAYLAND_CLIENT_HELPER, "x11-window", "shown", x11);
        QVERIFY(x11Window);
        const auto inX11 = [&](const QStringList& arguments, const QByteArray& input = {}) {
            QProcess process;
            process.setProcessEnvironment(x11);
            process.start(arguments.first(), arguments.mid(1));
            process.write(input);
            process.closeWriteChannel();
            process.waitForFinished(uiTimeout);
            return process.exitCode() == 0
                       ? std::optional<QByteArray>(process.readAllStandardOutput())
                       : std::nullopt;
        };
        QTRY_COMPARE_WITH_TIMEOUT(inX11({"xdotool", "getactivewindow", "getwindowname"}),
                                  std::optional<QByteArray>("nuvrel-test-x11-window\n"), uiTimeout);

        // The user copies in the X11 window.
        end(owner);
        owner = std::make_unique<QProcess>();
        owner->setProcessEnvironment(x11);
        owner->setStandardOutputFile(QProcess::nullDevice());
        owner->start("xclip", {"-quiet", "-selection", "clipboard", "-in"});
        QVERIFY(owner->waitForStarted(uiTimeout));
        owner->write("copied in an X11 window");
        owner->closeWriteChannel();
        QTRY_COMPARE_WITH_TIMEOUT(pasted(), std::optional<QByteArray>("copied in an X11 window"),
                                  uiTimeout);
        mock.setAnswerText(QStringLiteral("answered for the X11 window"));

        QVERIFY(remoteCommand(nuvrel, "--process"));

        QTRY_COMPARE_WITH_TIMEOUT(
            pasted(), std::optional<QByteArray>("answered for the X11 window"), uiTimeout);
        QCOMPARE(mock.requests().size(), 1);
        QVERIFY(sent(0, "copied in an X11 window"));
        QTRY_COMPARE_WITH_TIMEOUT(inX11({"xclip", "-out", "-selection", "clipboard"}),
                                  std::optional<QByteArray>("answered for the X11 window"),
                                  uiTimeout);
        QVERIFY(log.filter("CLIPBOARD ERROR").isEmpty());
        end(x11Window);
    }

    // A password manager's copy in several formats: processed, but its text
    // never reaches the log, and Restore gives back every format byte for
    // byte, the mark that keeps it out of clipboard histories included.
    void aMarkedCopyIsSecretAndRestoreKeepsEveryFormat() {
        const QByteArray password = "hunter2-wayland ✓";
        QTemporaryDir folder;
        const QList<std::pair<QString, QByteArray>> formats = {
            {"text/plain;charset=utf-8", password},
            {"text/html", "<b>" + password + "</b>"},
            {"image/png", QByteArray("\x89PNG\r\n\x1a\n\0\xff\0\x01 binary\n", 20)},
            {"x-kde-passwordManagerHint", "secret"},
        };
        end(owner);
        owner = copiedFormats(formats, folder.path());
        QVERIFY(owner);
        QTRY_COMPARE_WITH_TIMEOUT(pastedType("text/html"),
                                  std::optional<QByteArray>(formats[1].second), uiTimeout);
        mock.setAnswerText(QStringLiteral("Checked."));

        QVERIFY(remoteCommand(nuvrel, "--process"));

        QTRY_VERIFY2_WITH_TIMEOUT(notifications->summaries() ==
                                      (QStringList{"Processing Text", "Text Enhanced"}),
                                  qPrintable(notifications->summaries().join(", ")), uiTimeout);
        QCOMPARE(pasted(), std::optional<QByteArray>("Checked."));
        QVERIFY(sent(0, QString::fromUtf8(password)));
        QVERIFY2(!log.filter(QRegularExpression("^Processing with \\w+: \\[secret\\]\\.\\.\\.$"))
                      .isEmpty(),
                 qPrintable(log.join('\n')));
        QVERIFY2(log.filter("hunter2").isEmpty(), qPrintable(log.join('\n')));
        // Nuvrel's answer is no password.
        QCOMPARE(pastedType("x-kde-passwordManagerHint"), std::optional<QByteArray>());

        // Put back from what Nuvrel kept, not by the owner.
        end(owner);
        QVERIFY(remoteCommand(nuvrel, "--restore-clipboard"));
        QTRY_COMPARE_WITH_TIMEOUT(pasted(), std::optional<QByteArray>(password), uiTimeout);
        for (const auto& [type, bytes] : formats)
            QCOMPARE(pastedType(type), std::optional<QByteArray>(bytes));
        QVERIFY2(log.filter("hunter2").isEmpty(), qPrintable(log.join('\n')));
    }

    // A display named but not there (XWayland gone) is no reason to stop:
    // the program runs on Qt's Wayland platform.
    void anUnreachableXServerFallsBackToWayland() {
        quitProgram();
        QProcessEnvironment environment = programEnvironment();
        environment.insert("DISPLAY", ":4999");
        startProgram(environment);
        QTRY_VERIFY_WITH_TIMEOUT(
            fullLog.contains(
                "Clipboard: Wayland data-control (zwlr_data_control_manager_v1 version 2)"),
            uiTimeout);
        mock.setAnswerText(QStringLiteral("answered without X"));
        copyText(owner, QStringLiteral("copied without X"));
        QVERIFY(remoteCommand(nuvrel, "--process"));
        QTRY_COMPARE_WITH_TIMEOUT(pasted(), std::optional<QByteArray>("answered without X"),
                                  uiTimeout);
        QVERIFY(sent(0, "copied without X"));
    }
};

QTEST_MAIN(TestWaylandMainJob)
#include "test_wayland_main_job.moc"
