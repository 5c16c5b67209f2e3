// A keyring that never answers, as one stuck on an unlock prompt nobody
// answers looks to its clients: a service that owns org.freedesktop.secrets
// on the private bus and swallows every call. Nothing may hang on it: not a
// processing run, not a quit, not the program's start.

#include "core/log.h"
#include "fakes/desktop_support.h"
#include "fakes/fake_desktop.h"
#include "fakes/log_capture.h"
#include "fakes/settings_window.h"
#include "platform/linux/qt_application_object.h"
#include "platform/linux/secret_service_store.h"
#include "settings/settings_view.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLockFile>
#include <QPointer>
#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <memory>
#include <optional>

using Status = CredentialStore::Status;

namespace {

// The silent service, one per test, ended (and with it every pending call)
// when the test wants the keyring to "answer" at last.
class SilentKeyring {
public:
    bool start() {
        process.start(QStringLiteral(SILENT_SECRET_SERVICE), QStringList());
        if (!process.waitForStarted(10000))
            return false;
        QDeadlineTimer deadline(20000);
        while (!output.contains("ready\n") && !deadline.hasExpired()) {
            process.waitForReadyRead(200);
            output += process.readAllStandardOutput();
            if (process.state() != QProcess::Running)
                return false;
        }
        return output.contains("ready\n");
    }
    // The calls that came from the process `pid`.
    int callsFrom(qint64 pid) {
        output += process.readAllStandardOutput();
        return int(output.count(" pid " + QByteArray::number(pid) + '\n'));
    }
    bool running() const { return process.state() == QProcess::Running; }
    void end() {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    ~SilentKeyring() { end(); }

private:
    QProcess process;
    QByteArray output;
};

// Reads find no key at once; writes go to the silent keyring, whose minute
// is far longer than a quit may take.
class WriteOnlySilence : public CredentialStore {
public:
    SecretServiceStore keyring{std::chrono::seconds(60)};

protected:
    ReadResult readItem(const QString&) override { return {}; }
    void readItemAsync(const QString&, ReadCallback done) override { done({}); }
    WriteResult writeItem(const QString& account, const QString& secret) override {
        return keyring.write(account, secret);
    }
    WriteResult writeItemWithin(const QString& account, const QString& secret,
                                std::chrono::milliseconds limit) override {
        return keyring.writeWithin(account, secret, limit);
    }
    void writeItemAsync(const QString& account, const QString& secret,
                        WriteCallback done) override {
        keyring.writeAsync(account, secret, std::move(done));
    }
};

QLineEdit* apiKeyField() {
    const QList<SettingsView*> windows = testing::settingsWindows();
    return windows.isEmpty()
               ? nullptr
               : windows.first()->findChild<QLineEdit*>(QStringLiteral("apiKeyField"));
}

} // namespace

class TestKeyringWait : public QObject {
    Q_OBJECT

    QStringList log;
    std::optional<LogCapture> capture;
    std::unique_ptr<SilentKeyring> keyring;
    std::unique_ptr<QTemporaryDir> tmp;
    QList<QProcess*> programs;

    bool logHas(const QString& part) const {
        for (const QString& line : log)
            if (line.contains(part))
                return true;
        return false;
    }

    // ---- The built program, for start-up and remote commands ----

    QProcessEnvironment programEnvironment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), tmp->path() + QStringLiteral("/runtime"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), tmp->path() + QStringLiteral("/config"));
        return env;
    }
    QString confPath() const { return tmp->path() + QStringLiteral("/config/nuvrel/nuvrel.conf"); }
    QVariant stored(const QString& key) const {
        return QSettings(confPath(), QSettings::IniFormat).value(key);
    }
    qint64 lockOwner() const {
        QLockFile probe(tmp->path() + QStringLiteral("/runtime/nuvrel.lock"));
        qint64 pid = 0;
        return probe.getLockInfo(&pid, nullptr, nullptr) ? pid : 0;
    }
    QProcess* startProgram(const QStringList& arguments) {
        auto* p = new QProcess(this);
        p->setProcessEnvironment(programEnvironment());
        p->start(QStringLiteral(NUVREL_BINARY), arguments);
        programs.append(p);
        return p;
    }
    // Runs a second start to its end; its exit code, -1 when it hung.
    int command(const QStringList& arguments) {
        const desktop_support::Finished f = desktop_support::run(
            QStringLiteral(NUVREL_BINARY), arguments, {}, 90000, programEnvironment());
        return f.ok ? f.exitCode : -1;
    }
    // The running instance answers a plain second start.
    bool answering() {
        QProcess p;
        p.setProcessEnvironment(programEnvironment());
        p.start(QStringLiteral(NUVREL_BINARY), QStringList());
        return p.waitForFinished(90000) && p.exitCode() == 0 &&
               p.readAllStandardOutput().contains("already running");
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("NUVREL_TEST_TMP"), "run under scripts/test-desktop.sh");
        qputenv("NUVREL_API_KEY", "");
    }
    void init() {
        log.clear();
        capture.emplace(log);
        keyring = std::make_unique<SilentKeyring>();
        QVERIFY(keyring->start());
        tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(tmp->isValid());
        QVERIFY(QDir().mkpath(tmp->path() + QStringLiteral("/runtime")));
        QVERIFY(QFile::setPermissions(tmp->path() + QStringLiteral("/runtime"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    void cleanup() {
        capture.reset();
        for (QProcess* p : programs) {
            if (QTest::currentTestFailed())
                qWarning().noquote() << "nuvrel" << p->arguments() << "said:\n"
                                     << p->readAllStandardOutput() << p->readAllStandardError();
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
            delete p;
        }
        programs.clear();
        keyring.reset();
        tmp.reset();
    }

    // The read hands its answer over later and never holds the caller.
    void readAsyncDoesNotWait() {
        SecretServiceStore store(std::chrono::seconds(60));
        std::optional<CredentialStore::ReadResult> answer;
        store.readAsync([&](const CredentialStore::ReadResult& r) { answer = r; });
        QVERIFY(!answer);
        QTRY_VERIFY_WITH_TIMEOUT(keyring->callsFrom(QCoreApplication::applicationPid()) > 0, 60000);
        // A barrier: a read started now goes through the same keyring thread
        // and hand-over, and is given up on at its short deadline; by the
        // time its answer is here, one the first read had would be too.
        SecretServiceStore impatient(std::chrono::milliseconds(500));
        auto barrier = std::make_shared<std::optional<CredentialStore::ReadResult>>();
        impatient.readAsync([barrier](const CredentialStore::ReadResult& r) { *barrier = r; });
        QTRY_VERIFY_WITH_TIMEOUT(barrier->has_value(), 30000);
        QCOMPARE(int((*barrier)->status), int(Status::unavailable));
        QVERIFY(!answer); // still asking: nothing came back yet
        keyring->end();   // the keyring goes away: the call fails
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 30000);
        QCOMPARE(int(answer->status), int(Status::unavailable));
        QVERIFY(answer->secret.isEmpty());
        QVERIFY(!answer->error.isEmpty());
    }

    // A keyring that outlasts the deadline gets the timeout's answer, once.
    void readAsyncGivesUpAtItsDeadline() {
        SecretServiceStore store(std::chrono::milliseconds(700));
        int answers = 0;
        CredentialStore::ReadResult answer;
        store.readAsync([&](const CredentialStore::ReadResult& r) {
            ++answers;
            answer = r;
        });
        QTRY_COMPARE_WITH_TIMEOUT(answers, 1, 20000);
        QCOMPARE(int(answer.status), int(Status::unavailable));
        QVERIFY2(answer.error.contains(QLatin1String("did not answer")), qPrintable(answer.error));
        keyring->end(); // the call left behind comes back; no second answer
        // A barrier: a read started now is answered through the same
        // connection and thread after the call left behind has come back.
        auto later = std::make_shared<std::optional<CredentialStore::ReadResult>>();
        store.readAsync([later](const CredentialStore::ReadResult& r) { *later = r; });
        QTRY_VERIFY_WITH_TIMEOUT(later->has_value(), 30000);
        QCOMPARE(int((*later)->status), int(Status::unavailable));
        QCOMPARE(answers, 1);
    }

    // The settings window on a keyring that never answers: it opens at once
    // and says that it is reading the keyring; a key being saved when the
    // window closes neither takes the program down with it nor goes
    // unreported, and the reason names the keyring.
    void settingsWindowNeverWaitsForTheKeyring() {
        FakeDesktop fake;
        SecretServiceStore store(std::chrono::seconds(2));
        auto delegate = fake.makeDelegate({.credentials = &store});
        delegate->applicationDidFinishLaunching();
        delegate->timing.apiKeyWriteDelay = 0.05;

        delegate->showSettingsWindow();
        // Nothing has been read yet when the window is there.
        QPointer<SettingsView> view;
        if (const QList<SettingsView*> windows = testing::settingsWindows(); !windows.isEmpty())
            view = windows.last();
        QVERIFY(view);
        QVERIFY(view->isVisible());
        auto* caption = view->findChild<QLabel*>(QStringLiteral("apiKeyCaption"));
        QVERIFY(caption);
        QCOMPARE(caption->text(), QStringLiteral("Reading the keyring…"));
        QVERIFY(!delegate->settings.writingApiKey(CredentialStore::publicAccount));

        QLineEdit* field = apiKeyField();
        QVERIFY(field);
        QTest::keyClicks(field, QStringLiteral("sk-typed-while-hung"));
        QCOMPARE(caption->text(), QStringLiteral("Your API key for OpenAI"));
        // The pause after typing starts the write; the keyring swallows it.
        QTRY_VERIFY_WITH_TIMEOUT(delegate->settings.writingApiKey(CredentialStore::publicAccount),
                                 5000);
        // Meanwhile the typed key is the key.
        QCOMPARE(delegate->settings.apiKey(), QStringLiteral("sk-typed-while-hung"));
        view->close();
        QTRY_VERIFY_WITH_TIMEOUT(view.isNull(), 5000);

        // The write ends without the window: its deadline, an alert, a log line.
        QTRY_COMPARE_WITH_TIMEOUT(fake.alerts.shown.size(), 1, 20000);
        QCOMPARE(fake.alerts.shown.first().messageText, QStringLiteral("API Key Not Saved"));
        QVERIFY2(fake.alerts.shown.first().informativeText.contains(
                     QLatin1String("the keyring did not answer")),
                 qPrintable(fake.alerts.shown.first().informativeText));
        QVERIFY(!fake.alerts.shown.first().informativeText.contains(QLatin1String("sk-typed")));
        QVERIFY(!delegate->settings.writingApiKey(CredentialStore::publicAccount));
        QVERIFY(logHas(QStringLiteral("Could not save the API key: the keyring did not answer")));
        QVERIFY(!logHas(QStringLiteral("session bus")));
        QVERIFY(!logHas(QStringLiteral("sk-typed")));
    }

    // While the run waits for the key nothing runs inside it: the trigger
    // returns at once, and a second trigger meets the busy guard.
    void runDoesNotWaitInsideTheTrigger() {
        FakeDesktop fake;
        SecretServiceStore store(std::chrono::seconds(60));
        auto delegate = fake.makeDelegate({.credentials = &store});
        delegate->applicationDidFinishLaunching();
        fake.pasteboard.text = QStringLiteral("some text");

        bool triggerReturned = false;
        std::optional<bool> ranInsideTrigger;
        QTimer::singleShot(0, [&] { ranInsideTrigger = !triggerReturned; });
        delegate->processClipboardText();
        triggerReturned = true;
        QTRY_VERIFY_WITH_TIMEOUT(ranInsideTrigger.has_value(), 20000);
        QVERIFY2(!*ranInsideTrigger, "an event was handled inside the processing trigger");
        QVERIFY(delegate->isAutoProcessing);

        QTRY_VERIFY_WITH_TIMEOUT(keyring->callsFrom(QCoreApplication::applicationPid()) > 0, 60000);
        const int before = int(fake.notifications.requests.size());
        delegate->processClipboardText();
        QVERIFY(fake.notifications.requests.size() > before);
        QCOMPARE(fake.notifications.requests.last().title,
                 QStringLiteral("Processing in Progress"));
        QVERIFY(delegate->isAutoProcessing);
        QVERIFY(fake.alerts.shown.isEmpty());

        // The keyring fails at last: the run goes on without a key, and ends.
        keyring->end();
        QTRY_VERIFY_WITH_TIMEOUT(!delegate->isAutoProcessing, 30000);
        QCOMPARE(fake.alerts.shown.size(), 1);
        QCOMPARE(fake.pasteboard.text.value_or(QString()), QStringLiteral("some text"));
        QVERIFY(logHas(QStringLiteral("Could not read the API key from the keyring")));
    }

    // A quit that comes while the program waits for the keyring ends the
    // wait and the program, rather than spinning until the keyring answers.
    void quitEndsAKeyringWait() {
        SecretServiceStore store(std::chrono::seconds(60));
        QtApplicationObject application;
        std::optional<CredentialStore::ReadResult> read;
        QTimer::singleShot(0, [&] { read = store.read(); });
        QTimer poll;
        connect(&poll, &QTimer::timeout, [&] {
            if (keyring->callsFrom(QCoreApplication::applicationPid()) > 0) {
                poll.stop();
                application.terminate();
            } else if (read) {
                poll.stop(); // answered without asking the keyring: not this case
                QCoreApplication::exit(98);
            }
        });
        poll.start(50);
        // Stands in for a keyring that answers in the end, so that a wait
        // that does not end with the quit still lets the test finish.
        bool watchdogFired = false;
        QTimer::singleShot(60000, [&] {
            watchdogFired = true;
            keyring->end();
            QCoreApplication::exit(99);
        });
        QCOMPARE(QApplication::exec(), 0);
        QVERIFY(!watchdogFired);
        QVERIFY(keyring->running()); // the keyring never answered
        QVERIFY(read);
        QCOMPARE(int(read->status), int(Status::unavailable));
        QVERIFY2(read->error.contains(QLatin1String("quitting")), qPrintable(read->error));
    }

    void quitWithAKeyBeingTyped_data() {
        QTest::addColumn<QString>("keyring");
        QTest::addColumn<bool>("saved");
        QTest::newRow("keyring takes the key") << "accepts" << true;
        QTest::newRow("keyring refuses the key") << "refuses" << false;
        QTest::newRow("keyring never answers") << "silent" << false;
    }
    // Quit ends the program even when the settings window would keep a key
    // the keyring refused; the key is saved first where the keyring takes
    // it, and the log says so where it does not.
    void quitWithAKeyBeingTyped() {
        QFETCH(QString, keyring);
        QFETCH(bool, saved);
        FakeDesktop fake;
        WriteOnlySilence silent;
        QtApplicationObject application;
        DesktopSwaps swaps{.application = &application};
        if (keyring == QLatin1String("silent"))
            swaps.credentials = &silent;
        fake.credentials.available = keyring != QLatin1String("refuses");
        auto delegate = fake.makeDelegate(swaps);
        delegate->timing.apiKeyWriteDelay = 600; // never by itself here
        delegate->showSettingsWindow();

        bool watchdogFired = false;
        QTimer::singleShot(0, [&] {
            QLineEdit* field = apiKeyField();
            QVERIFY(field);
            field->setFocus();
            QTest::keyClicks(field, "sk-typed-0123456789");
            delegate->terminate();
        });
        // Far beyond the quit's own bound, far below the keyring's minute.
        QTimer::singleShot(20000, [&] {
            watchdogFired = true;
            QCoreApplication::exit(99);
        });
        const int status = QApplication::exec();
        QVERIFY(!watchdogFired);
        QCOMPARE(status, 0);
        if (saved) {
            QCOMPARE(fake.credentials.secret.value_or(QString()),
                     QStringLiteral("sk-typed-0123456789"));
        } else {
            QVERIFY2(logHas(QStringLiteral("Could not save the API key: ")) &&
                         logHas(QStringLiteral("The key was not stored anywhere.")),
                     qPrintable(log.join(QLatin1Char('\n'))));
        }
        for (const QString& line : log)
            QVERIFY(!line.contains(QLatin1String("sk-typed")));
    }

    // ---- The built program ----

    // Commands that come while the start waits for the keyring (moving a
    // plain key into it) are performed after launch, in order.
    void commandsDuringStartAreKept() {
        QVERIFY(QDir().mkpath(QFileInfo(confPath()).path()));
        QSettings(confPath(), QSettings::IniFormat)
            .setValue(QStringLiteral("apiKey"), QStringLiteral("sk-plain-0123456789"));
        QProcess* first = startProgram({});
        QTRY_VERIFY_WITH_TIMEOUT(keyring->callsFrom(first->processId()) > 0, 60000);
        QCOMPARE(command({QStringLiteral("--toggle-auto-mode")}), 0);
        QCOMPARE(command({QStringLiteral("--toggle-auto-mode")}), 0);
        QCOMPARE(command({QStringLiteral("--toggle-auto-mode")}), 0);
        QVERIFY(first->state() == QProcess::Running);
        QCOMPARE(stored(QStringLiteral("isAutoModeEnabled")).toString(), QString());

        keyring->end(); // the start goes on
        // On, off, on: starting stops a running watcher first.
        const QByteArrayList expected{"stopped", "started", "stopped", "stopped", "started"};
        QByteArray out;
        QByteArrayList seen;
        QTRY_VERIFY_WITH_TIMEOUT((out += first->readAllStandardOutput()).count("monitoring") >= 5,
                                 40000);
        for (const QByteArray& line : out.split('\n'))
            if (line.startsWith("Clipboard monitoring "))
                seen << line.mid(int(qstrlen("Clipboard monitoring ")));
        QCOMPARE(seen, expected);
        QCOMPARE(stored(QStringLiteral("isAutoModeEnabled")).toString(), QStringLiteral("true"));
        // The key the keyring could not take stays where it was.
        QCOMPARE(stored(QStringLiteral("apiKey")).toString(),
                 QStringLiteral("sk-plain-0123456789"));

        QCOMPARE(command({QStringLiteral("--quit")}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(first->state(), QProcess::NotRunning, 20000);
        QCOMPARE(first->exitCode(), 0);
    }

    // A quit during that wait is performed at once.
    void quitDuringStartEndsAtOnce() {
        QVERIFY(QDir().mkpath(QFileInfo(confPath()).path()));
        QSettings(confPath(), QSettings::IniFormat)
            .setValue(QStringLiteral("apiKey"), QStringLiteral("sk-plain-0123456789"));
        QProcess* first = startProgram({});
        QTRY_VERIFY_WITH_TIMEOUT(keyring->callsFrom(first->processId()) > 0, 60000);
        QCOMPARE(command({QStringLiteral("--toggle-auto-mode")}), 0);
        QCOMPARE(command({QStringLiteral("--quit")}), 0);
        // Before the keyring's bus call would time out by itself (25 s).
        QTRY_COMPARE_WITH_TIMEOUT(first->state(), QProcess::NotRunning, 20000);
        QVERIFY(keyring->running());
        QCOMPARE(first->exitStatus(), QProcess::NormalExit);
        QCOMPARE(first->exitCode(), 0);
        QCOMPARE(stored(QStringLiteral("apiKey")).toString(),
                 QStringLiteral("sk-plain-0123456789"));
        QCOMPARE(stored(QStringLiteral("isAutoModeEnabled")).toString(), QString());
    }

    // `--quit` while the settings window waits for the keyring to fill its
    // key field.
    void quitDuringSettingsWaitEnds() {
        QProcess* first = startProgram({});
        // Until it holds the lock, a second start would become the instance.
        QTRY_VERIFY_WITH_TIMEOUT(lockOwner() == first->processId(), 60000);
        QVERIFY(answering());
        QCOMPARE(command({QStringLiteral("--settings")}), 0);
        QTRY_VERIFY_WITH_TIMEOUT(keyring->callsFrom(first->processId()) > 0, 60000);
        QCOMPARE(command({QStringLiteral("--quit")}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(first->state(), QProcess::NotRunning, 20000);
        QVERIFY(keyring->running());
        QCOMPARE(first->exitStatus(), QProcess::NormalExit);
        QCOMPARE(first->exitCode(), 0);
    }
};

QTEST_MAIN(TestKeyringWait)
#include "test_keyring_wait.moc"
