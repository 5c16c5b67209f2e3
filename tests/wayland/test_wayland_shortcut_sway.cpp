// The real program on headless Sway as its user sets it up: Sway has no
// global-shortcuts portal, so a key is bound to `nuvrel --process` with
// bindsym, and Sway itself runs the command when the key is pressed (here
// through the virtual-keyboard protocol, with wtype), as Sway's user, while
// a native Wayland window has the focus. What the user copied there is sent,
// and the answer is what the user's other programs paste.

#include "mock_llm_server.h"
#include "wayland_support.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <unistd.h>

using namespace wayland_support;

class TestWaylandShortcutSway : public QObject {
    Q_OBJECT

    const QString apiKey = QStringLiteral("sk-sway-") + QUuid::createUuid().toString(QUuid::Id128);
    // A copy of the program and its HTTP module in a folder of the test's own
    // that Sway's user can read, wherever the build lies (a checkout under
    // root's home is closed to that user).
    QTemporaryDir programFolder;
    QString nuvrel;
    MockLlmServer mock;
    std::unique_ptr<QProcess> window;
    std::unique_ptr<QProcess> owner;
    QProcess program;
    QStringList log;
    QByteArray partialLine;
    // Sway's runtime folder, where its user's programs meet.
    QString runtime;
    // What runs a program as Sway's user, when the test is not that user.
    QStringList asSwayUser;

    void readLog() { log << takeLines(program, partialLine); }
    // The environment Sway's user has: nothing of the test's desktop but
    // the Wayland display (no X server in this Sway, no session bus).
    QStringList userEnvironment() const {
        QStringList environment{
            "PATH=/usr/bin:/bin",
            "LANG=C.UTF-8",
            "HOME=" + runtime,
            "XDG_RUNTIME_DIR=" + runtime,
            "XDG_CONFIG_HOME=" + runtime + "/nuvrel-config",
            "XDG_DATA_HOME=" + runtime + "/nuvrel-data",
            "XDG_CACHE_HOME=" + runtime + "/nuvrel-cache",
            "WAYLAND_DISPLAY=" + qEnvironmentVariable("WAYLAND_DISPLAY"),
            "XDG_SESSION_TYPE=wayland",
            "XDG_CURRENT_DESKTOP=sway",
            "NUVREL_API_KEY=" + apiKey,
            "NUVREL_OPENAI_BASE_URL=" + mock.baseUrl(),
            "NUVREL_ANTHROPIC_BASE_URL=" + mock.baseUrl(),
            "LD_LIBRARY_PATH=" + programFolder.path(),
        };
        // A sanitizer build's settings.
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (qEnvironmentVariableIsSet(name))
                environment << QLatin1String(name) + '=' + qEnvironmentVariable(name);
        }
        return environment;
    }
    void startProgram() {
        QStringList arguments = asSwayUser;
        arguments << "env"
                  << "-i" << userEnvironment() << nuvrel;
        connect(&program, &QProcess::readyReadStandardOutput, this, [this] { readLog(); });
        program.setProcessChannelMode(QProcess::SeparateChannels);
        program.start(arguments.takeFirst(), arguments);
        QVERIFY(program.waitForStarted(uiTimeout));
        QTRY_VERIFY2_WITH_TIMEOUT(
            log.contains(
                "Clipboard: Wayland data-control (zwlr_data_control_manager_v1 version 2)") ||
                program.state() != QProcess::Running,
            qPrintable(log.join('\n')), uiTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(runtime + "/nuvrel.socket") ||
                                     program.state() != QProcess::Running,
                                 uiTimeout);
        QVERIFY2(program.state() == QProcess::Running,
                 qPrintable(log.join('\n') + program.readAllStandardError()));
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariable("NUVREL_TEST_COMPOSITOR") == "sway" &&
                     qEnvironmentVariableIsSet("SWAYSOCK"),
                 "run under scripts/test-wayland.sh sway");
        runtime = QFileInfo(qEnvironmentVariable("WAYLAND_DISPLAY")).absolutePath();
        const QFileInfo folder(runtime);
        if (folder.ownerId() != ::geteuid())
            asSwayUser = QStringList{"setpriv", QStringLiteral("--reuid=%1").arg(folder.ownerId()),
                                     QStringLiteral("--regid=%1").arg(folder.groupId()),
                                     "--clear-groups", "--"};
        QVERIFY(programFolder.isValid());
        QVERIFY(QFile::setPermissions(programFolder.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                                QFile::ExeOwner | QFile::ReadOther |
                                                                QFile::ExeOther | QFile::ReadGroup |
                                                                QFile::ExeGroup));
        nuvrel = programFolder.filePath("nuvrel");
        const QString module = QStringLiteral(NUVREL_HTTP_MODULE);
        QVERIFY(QFile::copy(QStringLiteral(NUVREL_BINARY), nuvrel));
        QVERIFY(QFile::copy(module, programFolder.filePath(QFileInfo(module).fileName())));
        // Sway's user must be able to run the program it binds.
        const Finished runnable = run(asSwayUser.isEmpty() ? "test" : asSwayUser.first(),
                                      asSwayUser.mid(1) + QStringList{"test", "-x", nuvrel});
        QVERIFY2(runnable.ok && runnable.exitCode == 0,
                 qPrintable(nuvrel + " cannot be run by the compositor's user"));

        QVERIFY(mock.listen());
        QProcessEnvironment windowEnvironment = QProcessEnvironment::systemEnvironment();
        windowEnvironment.insert("QT_QPA_PLATFORM", "wayland");
        window = startHelper(WAYLAND_CLIENT_HELPER, "window", "shown", windowEnvironment);
        QVERIFY(window);
        startProgram();

        // As in the README: the key runs the command, through Sway.
        const Finished bound =
            run("swaymsg", {"-s", qEnvironmentVariable("SWAYSOCK"), "--", "bindsym", "Ctrl+Alt+n",
                            "exec", nuvrel, "--process"});
        QVERIFY2(bound.ok && bound.exitCode == 0 && bound.out.contains("\"success\": true"),
                 bound.out + bound.err);
    }
    void init() {
        QCOMPARE(program.state(), QProcess::Running);
        mock.reset();
        log.clear();
    }
    void cleanupTestCase() {
        if (program.state() != QProcess::NotRunning) {
            QStringList arguments = asSwayUser;
            arguments << "env"
                      << "-i" << userEnvironment() << nuvrel << "--quit";
            run(arguments.takeFirst(), arguments);
            waitOrKill(program);
        }
        end(owner);
        end(window);
    }

    // Each press sends what was copied last in the Wayland window, never the
    // previous answer, and the answer is what the other programs paste.
    void theBoundKeyProcessesTheWaylandCopy_data() {
        QTest::addColumn<QString>("copiedText");
        QTest::addColumn<QString>("answer");
        QTest::newRow("first press") << "Grüße aus Köln 👋"
                                     << "Greetings from Cologne 👋";
        QTest::newRow("right after a success") << "a second copy, made in the Wayland window"
                                               << "A second copy.";
    }
    void theBoundKeyProcessesTheWaylandCopy() {
        QFETCH(QString, copiedText);
        QFETCH(QString, answer);
        mock.setAnswerText(answer);
        copyText(owner, copiedText);

        const Finished pressed =
            run("wtype", {"-M", "ctrl", "-M", "alt", "n", "-m", "alt", "-m", "ctrl"});
        QVERIFY2(pressed.ok && pressed.exitCode == 0, pressed.err);

        QTRY_COMPARE_WITH_TIMEOUT(pasted(), std::optional<QByteArray>(answer.toUtf8()), uiTimeout);
        QCOMPARE(mock.requests().size(), 1);
        QVERIFY(sentText(mock, 0).endsWith(copiedText));
        QTRY_VERIFY2_WITH_TIMEOUT(log.contains("TOAST: ✅ Text enhanced! Ready to paste."),
                                  qPrintable(log.join('\n')), uiTimeout);
        QVERIFY(log.filter("CLIPBOARD ERROR").isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(owner->state(), QProcess::NotRunning, uiTimeout);
    }
};

QTEST_MAIN(TestWaylandShortcutSway)
#include "test_wayland_shortcut_sway.moc"
