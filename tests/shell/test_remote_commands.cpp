// The real program on a real X server: one instance per user, commands handed
// to the running instance, and what a crash leaves behind.

#include "core/json_forms.h"
#include "core/settings_store.h"
#include "fakes/desktop_support.h"
#include "fakes/fakes.h"
#include "platform/linux/qsettings_preferences.h"

#include <QLockFile>
#include <QProcess>
#include <QSettings>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

struct Finished {
    // Stays -1 when the program did not start or did not end in time, and run() sets -2 after a
    // crash, so a comparison with 0, 1 or 2 fails in both cases.
    int exitCode = -1;
    QString out;
    QString err;
};

} // namespace

// Works from outside the program: start() launches a copy that stays up, run() launches one that
// has to end by itself. Both use environment(), so they meet in the same runtime folder and
// settings file, and the tests judge the result by exit codes, output, the lock, the socket and
// the stored settings.
class TestRemoteCommands : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> tmp;
    // Holds what start() made until cleanup() kills and deletes it. The QObject parent alone would
    // not do, since the test object outlives the single test.
    QList<QProcess*> running;

    QString runtimeDir() const { return tmp->path() + QStringLiteral("/runtime"); }
    QString lockPath() const { return runtimeDir() + QStringLiteral("/nuvrel.lock"); }
    QString socketPath() const { return runtimeDir() + QStringLiteral("/nuvrel.socket"); }

    // Copies the whole environment, so the X display of the test run still reaches the program,
    // and redirects the runtime and config folders to keep the user's own instance and settings
    // out of the tests.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), tmp->path() + QStringLiteral("/config"));
        // libxkbcommon-x11 hands strndup() a buffer that is not NUL-terminated,
        // which is allowed; strict string checks would stop the program at
        // its X connection for a fault that is not one.
        QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
        // Changes this one option in place: "a=1:strict_string_checks=1" becomes
        // "a=1:strict_string_checks=0", and a value without it stays as it was.
        asan.replace(QLatin1String("strict_string_checks=1"),
                     QLatin1String("strict_string_checks=0"));
        // An unset variable reads as an empty string here, and inserting that would define it for
        // the child.
        if (!asan.isEmpty())
            env.insert(QStringLiteral("ASAN_OPTIONS"), asan);
        return env;
    }

    // Opens the file anew at each call, so a polling QTRY_COMPARE sees what another process has
    // written since. A missing key gives an invalid variant, whose text is empty. INI values come
    // back as text, hence the comparisons with "true" and "false".
    QVariant stored(const QString& key) const {
        QSettings file(tmp->path() + QStringLiteral("/config/nuvrel/nuvrel.conf"),
                       QSettings::IniFormat);
        return file.value(key);
    }

    QString confPath() const { return tmp->path() + QStringLiteral("/config/nuvrel/nuvrel.conf"); }

    // Starts Nuvrel, waits until it serves, runs `commands` against it, quits
    // it, and gives back everything it logged.
    QByteArray session(const QList<QStringList>& commands) {
        QProcess* nuvrel = start({});
        // Waits with the event loop running, which also lets QProcess notice a program that ended
        // early. On failure a short message takes the place of the log.
        if (!QTest::qWaitFor([&] { return serving(nuvrel); }, 30000))
            return "did not start";
        for (const QStringList& command : commands)
            if (run(command).exitCode != 0)
                return "a command failed";
        // The process that carries --quit can end before the instance does. Waiting for the
        // instance itself means its lock is released before the next session starts, and its
        // output is complete when read below.
        if (run({QStringLiteral("--quit")}).exitCode != 0 || !nuvrel->waitForFinished(15000))
            return "did not quit";
        return nuvrel->readAllStandardOutput();
    }

    // Reads the owner from the lock file without trying to take the lock. A missing or unreadable
    // file gives 0, which cannot equal the id of a running process.
    qint64 lockOwner() const {
        QLockFile probe(lockPath());
        qint64 pid = 0;
        return probe.getLockInfo(&pid, nullptr, nullptr) ? pid : 0;
    }

    QProcess* start(const QStringList& arguments) {
        // Returns without waiting for the start to succeed: a caller has to wait for serving(),
        // and a failed launch shows up there as a timeout.
        auto* process = new QProcess(this);
        process->setProcessEnvironment(environment());
        process->start(QStringLiteral(NUVREL_BINARY), arguments);
        running.append(process);
        return process;
    }

    // Blocks until the program has ended or 40 seconds have passed, so it does not fit a call that
    // becomes the running instance.
    Finished run(const QStringList& arguments) {
        const desktop_support::Finished f = desktop_support::run(
            QStringLiteral(NUVREL_BINARY), arguments, {}, 40000, environment());
        Finished result;
        if (!f.ok && !f.crashed)
            return result; // did not start, or did not end in time
        // A crashed process has no meaningful exit code, so the crash is tested first and gets a
        // value of its own.
        result.exitCode = f.crashed ? -2 : f.exitCode;
        result.out = QString::fromUtf8(f.out);
        result.err = QString::fromUtf8(f.err);
        return result;
    }

    // True once `process` holds the lock and listens.
    bool serving(QProcess* process) const {
        // The pid comparison ties the answer to this very process: a stale lock names a dead one,
        // and the lock of another instance names that instance.
        return process->state() == QProcess::Running && lockOwner() == process->processId() &&
               QFileInfo(socketPath()).exists();
    }

private Q_SLOTS:
    void init() {
        tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(tmp->isValid());
        QVERIFY(QDir().mkpath(runtimeDir()));
        // mkpath() leaves the mode to the umask, often giving 0755, and the program turns down a
        // runtime folder that others can enter.
        QCOMPARE(::chmod(QFile::encodeName(runtimeDir()).constData(), 0700), 0);
    }
    void cleanup() {
        // Runs after a failed test too. A failing QVERIFY returns from the test at once, so the
        // processes it started are still up at this point.
        for (QProcess* process : running) {
            // Output that the test has already read is not shown again, because reading removes it
            // from the process's buffer.
            if (QTest::currentTestFailed())
                qWarning().noquote()
                    << "nuvrel" << process->arguments().join(QLatin1Char(' ')) << "state"
                    << process->state() << "said:\n"
                    << process->readAllStandardOutput() << process->readAllStandardError();
            if (process->state() != QProcess::NotRunning) {
                // A kill needs no cooperation from a program that may hang. The wait collects it
                // before the object is deleted.
                process->kill();
                process->waitForFinished(5000);
            }
            delete process;
        }
        running.clear();
        // Removed last, when the started processes no longer use the folder.
        tmp.reset();
    }

    void helpAndVersion() {
        const Finished help = run({QStringLiteral("--help")});
        QCOMPARE(help.exitCode, 0);
        QVERIFY(help.out.contains(QLatin1String("--toggle-auto-mode")));
        const Finished version = run({QStringLiteral("--version")});
        QCOMPARE(version.exitCode, 0);
        QVERIFY(version.out.startsWith(QLatin1String("nuvrel ")));
        // Exit code 2 marks a wrong command line, apart from 1, which a command gets when there is
        // no instance to take it.
        const Finished wrong = run({QStringLiteral("--frobnicate")});
        QCOMPARE(wrong.exitCode, 2);
        QVERIFY(wrong.err.contains(QLatin1String("--frobnicate")));
        QVERIFY(!QFileInfo::exists(lockPath())); // none of these started anything
    }

    void secondStartSaysItIsRunning() {
        QProcess* first = start({});
        QTRY_VERIFY_WITH_TIMEOUT(serving(first), 30000);
        const Finished second = run({});
        // Finding another instance is no error: the second start reports it and ends with 0, and
        // the first has to be serving still.
        QCOMPARE(second.exitCode, 0);
        QVERIFY2(second.out.contains(QLatin1String("Nuvrel is already running.")),
                 qPrintable(second.out));
        QVERIFY(serving(first));
        QByteArray log;
        // Each read drains the pipe and the line may arrive in pieces, so every try appends to the
        // log and searches the whole of it.
        QTRY_VERIFY(
            (log += first->readAllStandardOutput()).contains("✅ Successfully loaded nuvrel icon"));
    }

    void commandsGoToTheRunningInstance() {
        QProcess* first = start({});
        QTRY_VERIFY_WITH_TIMEOUT(serving(first), 30000);

        // The settings file is new, so the first toggle gives "true" and the second "false". The
        // command may return before the setting is written, hence the polling, and the second
        // toggle waits until the first has shown.
        QCOMPARE(run({QStringLiteral("--toggle-auto-mode")}).exitCode, 0);
        QTRY_COMPARE(stored(QStringLiteral("isAutoModeEnabled")).toString(),
                     QStringLiteral("true"));
        QCOMPARE(run({QStringLiteral("--toggle-auto-mode")}).exitCode, 0);
        QTRY_COMPARE(stored(QStringLiteral("isAutoModeEnabled")).toString(),
                     QStringLiteral("false"));

        // The fresh language cycle starts with English, then Spanish.
        QCOMPARE(run({QStringLiteral("--switch-language")}).exitCode, 0);
        QTRY_COMPARE(stored(QStringLiteral("selectedLanguage")).toString(),
                     QStringLiteral("Spanish"));
        QVERIFY(serving(first));
    }

    void quitEndsTheRunningInstance() {
        QProcess* first = start({});
        QTRY_VERIFY_WITH_TIMEOUT(serving(first), 30000);
        QCOMPARE(run({QStringLiteral("--quit")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(first->state(), QProcess::NotRunning, 15000);
        // The exit code counts for something only after a normal exit, so that is checked first.
        QCOMPARE(first->exitStatus(), QProcess::NormalExit);
        QCOMPARE(first->exitCode(), 0);
        QVERIFY(!QFileInfo::exists(lockPath()));
        QVERIFY(!QFileInfo::exists(socketPath()));
    }

    void commandWithNothingRunning_data() {
        // These three act on an instance that is already up, unlike --toggle-auto-mode, which
        // starts one in commandStartsNuvrel().
        QTest::addColumn<QString>("option");
        QTest::newRow("quit") << "--quit";
        QTest::newRow("cancel") << "--cancel";
        QTest::newRow("restore") << "--restore-clipboard";
    }
    void commandWithNothingRunning() {
        QFETCH(QString, option);
        const Finished ended = run({option});
        QCOMPARE(ended.exitCode, 1);
        QVERIFY2(ended.err.contains(QLatin1String("Nuvrel is not running.")),
                 qPrintable(ended.err));
        // Nothing was started: no lock, no socket left behind.
        QVERIFY(!QFileInfo::exists(lockPath()));
        QVERIFY(!QFileInfo::exists(socketPath()));
    }

    // With nothing running, a command starts Nuvrel and is then carried out.
    void commandStartsNuvrel() {
        // Uses start(), not run(): with no other instance, this process becomes the instance and
        // stays up until the --quit below.
        QProcess* first = start({QStringLiteral("--toggle-auto-mode")});
        QTRY_VERIFY_WITH_TIMEOUT(serving(first), 30000);
        QTRY_COMPARE(stored(QStringLiteral("isAutoModeEnabled")).toString(),
                     QStringLiteral("true"));
        QCOMPARE(run({QStringLiteral("--quit")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(first->state(), QProcess::NotRunning, 15000);
    }

    // Plain JSON typed into the file is what the program reads, through its
    // own writes of other keys and any number of restarts.
    void handTypedDataSurvivesRestarts_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("expected"); // id|name|text, or language|cycling|favourite
        QTest::newRow("prompts, UTF-8 and escaped")
            << QByteArray("promptsData=[{\"id\":\"AAAAAAAA-1111-4111-8111-111111111111\","
                          "\"name\":\"Café, first\",\"text\":\"Make it better, é\"},"
                          "{\"id\":\"BBBBBBBB-2222-4222-8222-222222222222\","
                          "\"name\":\"Second \\u00e9\",\"text\":\"Line one\\nLine \\\"two\\\"\"}]")
            << QStringLiteral("promptsData")
            << QStringList{QStringLiteral("AAAAAAAA-1111-4111-8111-111111111111|Café, "
                                          "first|Make it better, é"),
                           QStringLiteral("BBBBBBBB-2222-4222-8222-222222222222|Second é|Line "
                                          "one\nLine \"two\"")};
        // One entry has both flags on and the other both off, so flags lost in reading and
        // replaced by a default show in one of them.
        QTest::newRow("languages")
            << QByteArray(
                   R"(languagePreferencesData=[{"id":"CCCCCCCC-3333-4333-8333-333333333333",)"
                   R"("language":"French","includedInCycling":true,"isFavorite":true},)"
                   R"({"id":"DDDDDDDD-4444-4444-8444-444444444444","language":"German",)"
                   R"("includedInCycling":false,"isFavorite":false}])")
            << QStringLiteral("languagePreferencesData")
            << QStringList{QStringLiteral("French|true|true"),
                           QStringLiteral("German|false|false")};
    }
    void handTypedDataSurvivesRestarts() {
        QFETCH(QByteArray, line);
        QFETCH(QString, key);
        QFETCH(QStringList, expected);
        // The program has not run yet, so its config folder does not exist.
        QVERIFY(QDir().mkpath(QFileInfo(confPath()).path()));
        {
            QFile file(confPath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("[General]\n" + line + "\n");
        }
        // An unrelated change makes the program write the file, then it
        // starts twice more over what it wrote.
        QByteArray log = session({{QStringLiteral("--toggle-auto-mode")}});
        log += session({{QStringLiteral("--switch-language")}});
        log += session({});
        QVERIFY2(!log.contains("Error loading"), log.constData());
        // Shows that the program did write the file, so the data came through a real rewrite and
        // not through an untouched file.
        QCOMPARE(stored(QStringLiteral("isAutoModeEnabled")).toString(), QStringLiteral("true"));

        // Goes through the store and the decoders instead of stored(), so the decoded fields are
        // compared and not the spelling in the file.
        QSettingsPreferences preferences(confPath());
        FakeCredentialStore credentials;
        SettingsStore store(preferences, credentials);
        QStringList found;
        if (key == QLatin1String("promptsData")) {
            const auto prompts = nuvrel::decodePrompts(store.promptsData());
            QVERIFY2(prompts.value, qPrintable(prompts.error));
            // The ids are turned to upper case, so the comparison does not depend on the case
            // idText() uses.
            for (const Prompt& prompt : *prompts.value)
                found << prompt.idText().toUpper() + QLatin1Char('|') + prompt.name +
                             QLatin1Char('|') + prompt.text;
        } else {
            const auto languages =
                nuvrel::decodeLanguagePreferences(store.languagePreferencesData());
            QVERIFY2(languages.value, qPrintable(languages.error));
            for (const LanguagePreference& language : *languages.value)
                found << QStringLiteral("%1|%2|%3")
                             .arg(language.language.rawValue(),
                                  language.includedInCycling ? "true" : "false",
                                  language.isFavorite ? "true" : "false");
        }
        QCOMPARE(found, expected);
        QVERIFY(!stored(key + QStringLiteral(".unreadable")).isValid());
    }

    void staleLockDoesNotBlock_data() {
        QTest::addColumn<bool>("garbage");
        QTest::newRow("owner gone") << false;
        QTest::newRow("unreadable lock") << true;
    }
    void staleLockDoesNotBlock() {
        QFETCH(bool, garbage);
        // What a killed instance leaves: its lock and its socket file.
        QProcess gone;
        gone.start(QStringLiteral("true"), {});
        QVERIFY(gone.waitForStarted());
        // Has to be read between start and end, as processId() is 0 once the process has finished.
        const qint64 deadPid = gone.processId();
        QVERIFY(gone.waitForFinished());
        {
            QFile lock(lockPath());
            QVERIFY(lock.open(QIODevice::WriteOnly));
            // QLockFile keeps pid, program name, host name, machine id and boot id on lines of
            // their own. Host and ids are this machine's, so the dead pid decides. The garbage
            // variant has empty lines and thus no pid.
            lock.write(garbage ? QByteArray("\n\n")
                               : QByteArray::number(deadPid) + "\nnuvrel\n" +
                                     QSysInfo::machineHostName().toUtf8() + '\n' +
                                     QSysInfo::machineUniqueId() + '\n' + QSysInfo::bootUniqueId() +
                                     '\n');
        }
        {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const QByteArray path = QFile::encodeName(socketPath());
            // The extra byte copies the terminating zero. bind() creates the file and close()
            // leaves it there, so later connections to it are refused.
            std::memcpy(address.sun_path, path.constData(), size_t(path.size()) + 1);
            QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            ::close(fd);
        }

        QProcess* next = start({});
        QTRY_VERIFY_WITH_TIMEOUT(serving(next), 30000);
        // Shows that the new instance answers on the same path, so its socket has replaced the
        // dead one.
        const Finished second = run({});
        QCOMPARE(second.exitCode, 0);
        QVERIFY(second.out.contains(QLatin1String("Nuvrel is already running.")));
    }
};

// The test process needs no display of its own; the programs it starts connect to X.
QTEST_GUILESS_MAIN(TestRemoteCommands)
#include "test_remote_commands.moc"
