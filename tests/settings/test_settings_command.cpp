/*
 * Starts the built program with --settings as a second process and checks that the instance living
 * in this process gets the command and shows one settings window. The two meet through a shared
 * temporary runtime directory. The command is sent twice: the first run must open the window, the
 * second must keep that same window and the text typed into it.
 */
#include "../dialogs/dialog_test_support.h"
#include "app/nuvrel_app.h"
#include "app/single_instance.h"
#include "fakes/settings_window.h"
#include "settings/settings_view.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>

using namespace testing;

// `nuvrel --settings` started while Nuvrel runs: the running instance opens
// its settings window, or raises the one already open.
class TestSettingsCommand : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void forwardedToTheRunningInstance() {
        QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        // Access for the owner only, as the XDG rules require of a runtime directory.
        QVERIFY(QFile::setPermissions(runtime.path(),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        FakeDesktop fake;
        auto delegate = fake.makeDelegate();
        launch(*delegate, fake);
        // A recognisable value: finding it in the window later shows that the window was filled
        // from this delegate.
        delegate->setCustomModel("running-model");

        // This process plays the running instance.
        nuvrel::SingleInstance running(runtime.path());
        // The claim must succeed as primary before listening, so that the second process finds an
        // instance to hand its command to.
        QCOMPARE(running.claim(), nuvrel::SingleInstance::Claim::primary);
        QVERIFY(running.listen());
        QList<nuvrel::RemoteCommand> received;
        connect(&running, &nuvrel::SingleInstance::commandReceived, this,
                [&](nuvrel::RemoteCommand c) {
                    received << c;
                    nuvrel::performRemoteCommand(*delegate, c);
                });

        // Returns the program's exit code, -1 if it crashed or -2 if it was still running after 20
        // seconds, so 0 means a normal, successful end.
        auto runCommand = [&] {
            QProcess second;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("XDG_RUNTIME_DIR", runtime.path());
            env.insert("XDG_CONFIG_HOME", fake.dir.path());
            env.insert("QT_QPA_PLATFORM", "offscreen");
            second.setProcessEnvironment(env);
            second.start(QStringLiteral(NUVREL_PROGRAM), {"--settings"});
            // The running instance answers from this event loop.
            QElapsedTimer waited;
            waited.start();
            // Waits in 10 ms steps that keep events running. A blocking wait would stop this
            // process from answering the one it waits for.
            while (second.state() != QProcess::NotRunning && waited.elapsed() < 20000)
                QTest::qWait(10);
            if (second.state() != QProcess::NotRunning) {
                // Waits for the killed process to end before its QProcess goes out of scope.
                second.kill();
                second.waitForFinished();
                return -2;
            }
            return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
        };

        QCOMPARE(runCommand(), 0);
        // The second process may exit before the command is delivered here, so the count is
        // retried.
        QTRY_COMPARE(received.size(), 1);
        QCOMPARE(received[0], nuvrel::RemoteCommand::settings);
        QCOMPARE(settingsWindows().size(), 1);
        SettingsView* window = settingsWindows().first();
        QVERIFY(window->isVisible());
        QCOMPARE(window->findChild<QLineEdit*>("customModelField")->text(),
                 QString("running-model"));

        // Again while it is open: the same window, still one.
        window->findChild<QLineEdit*>("customModelField")->setText("typed, not stored");
        QCOMPARE(runCommand(), 0);
        QTRY_COMPARE(received.size(), 2);
        QCOMPARE(settingsWindows().size(), 1);
        // Comparing pointers rules out a window that was closed and replaced by a new one, which
        // the count alone would miss.
        QCOMPARE(settingsWindows().first(), window);
        QVERIFY(window->isVisible());
        // Raising does not fill it again.
        QCOMPARE(window->findChild<QLineEdit*>("customModelField")->text(),
                 QString("typed, not stored"));
    }
};

QTEST_MAIN(TestSettingsCommand)
#include "test_settings_command.moc"
