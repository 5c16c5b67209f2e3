/*
 * Checks how one instance per user is kept and how later starts hand it their command, along with
 * the command line, the choice of backends and the private folder for lock and socket. claim()
 * comes first and decides the role: a primary then calls listen() and emits commandReceived(), a
 * secondary calls send(). Primaries live in the test's own thread and answer from its event loop,
 * so a client has to wait in another thread, as in secondStart(), or keep events running, as in
 * RawClient::waitUntilClosed(). A new temporary folder for each test keeps them apart.
 */
#include "app/nuvrel_app.h"
#include "app/single_instance.h"
#include "core/log.h"
#include "fakes/log_capture.h"

#include <QDeadlineTimer>
#include <QLockFile>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace nuvrel;

// Lets these enums be columns of the data tables. RemoteCommand goes through int instead, because
// its column also needs a value for no command.
Q_DECLARE_METATYPE(nuvrel::ShortcutBackend)
Q_DECLARE_METATYPE(nuvrel::KeyBackend)

namespace {

// Stands for an empty optional in the int columns, so it has to differ from every RemoteCommand
// value.
constexpr int noCommand = -1;
// How long the running instance waits for a silent client.
constexpr int connectionLifetime = 5000;

int commandNumber(std::optional<RemoteCommand> c) {
    return c ? int(*c) : noCommand;
}

// A unix socket file with nobody listening, as a crash leaves it.
bool leaveDeadSocket(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    // The extra byte is the terminating zero. Nothing checks the length here: the path has to be
    // at most 107 bytes to fit sun_path.
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()) + 1);
    // bind() alone makes the file. Without a listen() a connection to it is refused, and close()
    // does not remove it.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

// Like leaveDeadSocket(), relies on the caller for a path that fits. The address is zeroed first,
// so the unused bytes after the path are zero.
sockaddr_un addressOf(const QString& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()) + 1);
    return address;
}

// A client speaking the wire protocol by hand, so it can misbehave.
struct RawClient {
    // Stays -1 when the connection failed, which the tests check before they go on.
    int fd = -1;
    // Grows over all calls of readNow(), so a reply that comes in pieces ends up whole.
    QByteArray received;
    bool closed = false; // the other end closed

    explicit RawClient(const QString& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = addressOf(path);
        // On a unix stream socket this succeeds as soon as the kernel has queued the connection at
        // the listener. The primary has not accepted it yet, which is why one thread can play both
        // ends.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawClient() {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same descriptor a second time, perhaps after its number had gone to
    // another file.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool write(const QByteArray& bytes) const {
        // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a
        // SIGPIPE that ends the test program. Empty input sends 0 bytes, equals its own size and
        // counts as success, which the silent clients use.
        return ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    // Takes what has arrived, without waiting.
    void readNow() {
        char chunk[256];
        // Goes on until the socket is empty, so an answer longer than one chunk is taken in a
        // single call.
        for (;;) {
            // A blocking read would hang the test, since the primary that has to answer runs in
            // this same thread.
            const ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (n > 0) {
                received.append(chunk, n);
                continue;
            }
            // 0 bytes means an orderly close. EAGAIN means nothing has arrived yet and leaves
            // `closed` as it is; an error such as a reset counts as closed too.
            if (n == 0 || (errno != EAGAIN && errno != EINTR))
                closed = true;
            // A signal interrupted the call before it could say anything about the connection, so
            // it is repeated.
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
    }
    // Lets this thread's event loop answer until the other end closes.
    bool waitUntilClosed(int timeoutMs = 10000) {
        const QDeadlineTimer deadline(timeoutMs);
        // Reading before the loop lets a connection that is already closed return at once, without
        // running events.
        readNow();
        // When the time runs out the result is false, but what arrived until then is in `received`
        // and can still be compared.
        while (!closed && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            readNow();
        }
        return closed;
    }
};

std::set<int> openDescriptors() {
    std::set<int> fds;
    // The entries are links named after the descriptor numbers. QDir::System is needed because
    // links to sockets and pipes do not lead to regular files and would be left out otherwise.
    const auto entries =
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString& entry : entries)
        fds.insert(entry.toInt());
    return fds;
}

bool isSocket(int fd) {
    struct stat info {};
    // A descriptor may have been closed since the list was made. fstat() then fails and the answer
    // is no.
    return ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

// Sockets opened since `before`, other than `known`.
std::set<int> newSockets(const std::set<int>& before, const std::set<int>& known) {
    std::set<int> result;
    // `known` takes the test's own client sockets out of the result, leaving those the code under
    // test has opened.
    for (int fd : openDescriptors())
        if (!before.count(fd) && !known.count(fd) && isSocket(fd))
            result.insert(fd);
    return result;
}

qint64 finishedProcessId() {
    QProcess p;
    p.start(QStringLiteral("true"), {});
    p.waitForStarted();
    // The id is available only while the process object counts as running, so it is taken after
    // the start and before the end. By the return the process has been collected and the id names
    // nobody.
    const qint64 pid = p.processId();
    p.waitForFinished();
    return pid;
}

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> tmp;
    // Where lock and socket live. socketPathLength() and runtimeDirectoryFallback() point it
    // elsewhere, and lockPath(), socketPath() and secondStart() follow.
    QString dir;

    // Runs a second start in its own thread, as another process would, so
    // this thread's event loop can answer it.
    int secondStart(const QString& word, SingleInstance::Claim* claimed = nullptr) {
        // The result is 1 when the word was accepted, 0 when it was not and -1 when the claim did
        // not give secondary. The starting -2 would mean that the thread never got that far. Both
        // values are atomic because another thread writes them.
        std::atomic<int> result{-2};
        std::atomic<int> claim{-1};
        const QString directory = dir;
        // The folder and the word are copied into the thread, while `result` and `claim` are used
        // by reference, so this function must not return before the thread has ended.
        QThread* thread = QThread::create([&, directory, word] {
            SingleInstance secondary(directory);
            const auto c = secondary.claim(3000);
            claim = int(c);
            // A start that became primary or failed has nobody to send to. The caller can tell
            // which through `claimed`.
            if (c != SingleInstance::Claim::secondary) {
                result = -1;
                return;
            }
            result = secondary.send(word, 3000) ? 1 : 0;
        });
        thread->start();
        // This thread's event loop answers the second start meanwhile.
        const QDeadlineTimer deadline(10000);
        // A plain wait() here would block the event loop the primary answers from, and the second
        // start would run into its time limit. Claim and send have 3 seconds each, so the 10
        // seconds leave room for both.
        while (!thread->isFinished() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Comes before anything else because the thread writes to this function's variables.
        thread->wait();
        delete thread;
        if (claimed)
            *claimed = SingleInstance::Claim(claim.load());
        return result;
    }

    QString lockPath() const { return dir + QStringLiteral("/nuvrel.lock"); }
    QString socketPath() const { return dir + QStringLiteral("/nuvrel.socket"); }

private Q_SLOTS:
    void init() {
        tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(tmp->isValid());
        dir = tmp->path() + QStringLiteral("/run");
        // mkdir() with 0700 gives exactly that under the usual umasks, since a umask can take bits
        // away but not add them.
        QVERIFY(::mkdir(QFile::encodeName(dir).constData(), 0700) == 0);
    }
    void cleanup() {
        // An empty sink is set after each test, so one installed during a test does not receive
        // messages from the next.
        nuvrel::setLogSink({});
        tmp.reset();
    }

    // ---- Command line ----

    void commandNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("command");
        QTest::newRow("process") << "process" << int(RemoteCommand::process);
        QTest::newRow("toggle-auto-mode")
            << "toggle-auto-mode" << int(RemoteCommand::toggleAutoMode);
        QTest::newRow("switch-language") << "switch-language" << int(RemoteCommand::switchLanguage);
        QTest::newRow("settings") << "settings" << int(RemoteCommand::settings);
        QTest::newRow("quit") << "quit" << int(RemoteCommand::quit);
        QTest::newRow("cancel") << "cancel" << int(RemoteCommand::cancel);
        QTest::newRow("restore-clipboard")
            << "restore-clipboard" << int(RemoteCommand::restoreClipboard);
        // ping is a word of the wire protocol, answered with "ok", but it does not map to a
        // command the program would carry out.
        QTest::newRow("ping is no command") << "ping" << noCommand;
        QTest::newRow("case matters") << "Process" << noCommand;
        // The dashes belong to the command line: parseCommandLine() takes "--process", while the
        // name itself is "process".
        QTest::newRow("dashes stay outside") << "--process" << noCommand;
    }
    void commandNames() {
        QFETCH(QString, name);
        QFETCH(int, command);
        QCOMPARE(commandNumber(remoteCommandFromName(name)), command);
        // The way back is checked for real commands alone, because -1 cast to the enum would name
        // none of them.
        if (command != noCommand)
            QCOMPARE(remoteCommandName(RemoteCommand(command)), name);
    }

    void commandLine_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("command");
        using M = CommandLine::Mode;
        QTest::newRow("plain") << QStringList{} << int(M::run) << noCommand;
        QTest::newRow("process") << QStringList{"--process"} << int(M::run)
                                 << int(RemoteCommand::process);
        QTest::newRow("toggle") << QStringList{"--toggle-auto-mode"} << int(M::run)
                                << int(RemoteCommand::toggleAutoMode);
        QTest::newRow("switch") << QStringList{"--switch-language"} << int(M::run)
                                << int(RemoteCommand::switchLanguage);
        QTest::newRow("settings") << QStringList{"--settings"} << int(M::run)
                                  << int(RemoteCommand::settings);
        QTest::newRow("quit") << QStringList{"--quit"} << int(M::run) << int(RemoteCommand::quit);
        QTest::newRow("cancel") << QStringList{"--cancel"} << int(M::run)
                                << int(RemoteCommand::cancel);
        QTest::newRow("restore") << QStringList{"--restore-clipboard"} << int(M::run)
                                 << int(RemoteCommand::restoreClipboard);
        // Repeating the same command is no conflict, while two different ones are invalid, as the
        // "two commands" row shows.
        QTest::newRow("same twice")
            << QStringList{"--quit", "--quit"} << int(M::run) << int(RemoteCommand::quit);
        QTest::newRow("help") << QStringList{"--help"} << int(M::help) << noCommand;
        QTest::newRow("-h") << QStringList{"-h"} << int(M::help) << noCommand;
        // Help is found even behind an option that would be an error on its own.
        QTest::newRow("help wins") << QStringList{"--bogus", "--help"} << int(M::help) << noCommand;
        QTest::newRow("version") << QStringList{"--version"} << int(M::version) << noCommand;
        QTest::newRow("-v") << QStringList{"-v"} << int(M::version) << noCommand;
        QTest::newRow("two commands")
            << QStringList{"--process", "--quit"} << int(M::invalid) << noCommand;
        QTest::newRow("unknown option") << QStringList{"--bogus"} << int(M::invalid) << noCommand;
        // Neither a single dash nor a bare word is taken as a loose spelling of the command.
        QTest::newRow("single dash") << QStringList{"-process"} << int(M::invalid) << noCommand;
        QTest::newRow("bare word") << QStringList{"process"} << int(M::invalid) << noCommand;
    }
    void commandLine() {
        QFETCH(QStringList, arguments);
        QFETCH(int, mode);
        QFETCH(int, command);
        const CommandLine line = parseCommandLine(arguments);
        QCOMPARE(int(line.mode), mode);
        // For the other modes the command is left unchecked, so the table's noCommand there is
        // just a filler.
        if (mode == int(CommandLine::Mode::run))
            QCOMPARE(commandNumber(line.command), command);
        // An error text has to be there for an invalid line and absent for every other mode.
        QCOMPARE(line.error.isEmpty(), mode != int(CommandLine::Mode::invalid));
    }

    void usageNamesEveryCommand() {
        // The list is kept by hand: a new option has to be added here for the test to notice that
        // the usage text lacks it.
        for (const char* option :
             {"--process", "--toggle-auto-mode", "--switch-language", "--settings", "--cancel",
              "--restore-clipboard", "--quit", "--help", "--version"})
            QVERIFY2(usageText().contains(QLatin1String(option)), option);
    }

    // What works where on Wayland: the portal's desktops, and the commands elsewhere.
    void usageSaysWhereShortcutsWork() {
        // simplified() turns line breaks and runs of spaces into single spaces, so a phrase that
        // wraps over two lines of the usage text is still found.
        const QString text = usageText().simplified();
        for (const char* phrase :
             {"desktop portal", "KDE Plasma", "GNOME 48", "Hyprland", "older GNOME",
              "NUVREL_SHORTCUTS=portal", "NUVREL_SHORTCUTS=x11", "NUVREL_KEYS=portal",
              "NUVREL_KEYS=x11", "terminals cannot be told apart"})
            QVERIFY2(text.contains(QLatin1String(phrase)), phrase);
    }

    void platform_data() {
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QString>("forced"); // empty: none
        const QString wl = QStringLiteral("XDG_SESSION_TYPE=wayland");
        const QString wd = QStringLiteral("WAYLAND_DISPLAY=wayland-0");
        const QString x = QStringLiteral("DISPLAY=:0");
        // Qt tries the platforms in this list from left to right: xcb first, wayland if that
        // cannot be loaded. It takes all three variables; the rows that lack one get no override.
        QTest::newRow("wayland session") << QStringList{wl, wd, x} << "xcb;wayland";
        QTest::newRow("user's choice") << QStringList{wl, wd, x, "QT_QPA_PLATFORM=wayland"} << "";
        QTest::newRow("user chose xcb") << QStringList{wl, wd, x, "QT_QPA_PLATFORM=xcb"} << "";
        // The variable is present but empty, which counts like a missing one, unlike the two rows
        // above where the user's value stands.
        QTest::newRow("empty choice is none")
            << QStringList{wl, wd, x, "QT_QPA_PLATFORM="} << "xcb;wayland";
        QTest::newRow("x11 session") << QStringList{"XDG_SESSION_TYPE=x11", x} << "";
        QTest::newRow("no wayland display") << QStringList{wl, x} << "";
        QTest::newRow("no X display") << QStringList{wl, wd} << "";
        QTest::newRow("nothing") << QStringList{} << "";
    }
    void platform() {
        QFETCH(QStringList, environment);
        QFETCH(QString, forced);
        QProcessEnvironment env;
        // Splits at the first "=" and keeps the rest as the value, so "QT_QPA_PLATFORM=" becomes a
        // variable that is set and empty, not one that is missing.
        for (const QString& pair : environment)
            env.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
        const auto result = platformOverride(env);
        // No override and an empty override would look alike here; the table uses the empty string
        // for none.
        QCOMPARE(result ? QString::fromLatin1(*result) : QString(), forced);
    }

    void shortcutBackendChoice_data() {
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<ShortcutBackend>("backend");
        // Nothing is asked of the portal here: on Wayland its answer comes
        // later and decides then.
        QTest::newRow("X11 session") << QStringList{"XDG_SESSION_TYPE=x11"} << ShortcutBackend::x11;
        QTest::newRow("Wayland") << QStringList{"XDG_SESSION_TYPE=wayland"}
                                 << ShortcutBackend::portalOrX11;
        // The display variable is enough to count as Wayland when the session type is missing.
        QTest::newRow("Wayland display only")
            << QStringList{"WAYLAND_DISPLAY=wayland-0"} << ShortcutBackend::portalOrX11;
        QTest::newRow("forced portal on X11")
            << QStringList{"XDG_SESSION_TYPE=x11", "NUVREL_SHORTCUTS=portal"}
            << ShortcutBackend::portal;
        QTest::newRow("forced x11 on Wayland")
            << QStringList{"XDG_SESSION_TYPE=wayland", "NUVREL_SHORTCUTS=x11"}
            << ShortcutBackend::x11;
        // "kde" is not one of the words understood, so the result equals that of the plain Wayland
        // row instead of being an error.
        QTest::newRow("unknown word counts as unset")
            << QStringList{"XDG_SESSION_TYPE=wayland", "NUVREL_SHORTCUTS=kde"}
            << ShortcutBackend::portalOrX11;
    }
    void shortcutBackendChoice() {
        QFETCH(QStringList, environment);
        QFETCH(ShortcutBackend, backend);
        QProcessEnvironment env;
        for (const QString& pair : environment)
            env.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
        // The function gets its variables as an argument, so the environment of the test run has
        // no influence on the result.
        QCOMPARE(shortcutBackend(env), backend);
    }

    // How keys are typed when a selection is replaced: the portal on
    // Wayland, XTest on X11, unless NUVREL_KEYS says.
    void keyBackendChoice_data() {
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<KeyBackend>("backend");
        QTest::newRow("X11 session") << QStringList{"XDG_SESSION_TYPE=x11"} << KeyBackend::x11;
        // Unlike the shortcuts there is no undecided value for the keys: Wayland gives the portal
        // at once.
        QTest::newRow("Wayland") << QStringList{"XDG_SESSION_TYPE=wayland"} << KeyBackend::portal;
        QTest::newRow("Wayland display only")
            << QStringList{"WAYLAND_DISPLAY=wayland-0"} << KeyBackend::portal;
        QTest::newRow("forced portal on X11")
            << QStringList{"XDG_SESSION_TYPE=x11", "NUVREL_KEYS=portal"} << KeyBackend::portal;
        QTest::newRow("forced x11 on Wayland")
            << QStringList{"XDG_SESSION_TYPE=wayland", "NUVREL_KEYS=x11"} << KeyBackend::x11;
        QTest::newRow("unknown word counts as unset")
            << QStringList{"XDG_SESSION_TYPE=wayland", "NUVREL_KEYS=xdotool"} << KeyBackend::portal;
    }
    void keyBackendChoice() {
        QFETCH(QStringList, environment);
        QFETCH(KeyBackend, backend);
        QProcessEnvironment env;
        for (const QString& pair : environment)
            env.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
        QCOMPARE(keyBackend(env), backend);
    }

    void clipboardChoice_data() {
        QTest::addColumn<QStringList>("environment");
        // Carried as int because ClipboardRequest is not declared as a metatype in this file.
        QTest::addColumn<int>("request"); // ClipboardRequest
        QTest::addColumn<bool>("x11MayMiss");
        const int x11 = int(ClipboardRequest::x11);
        const int wayland = int(ClipboardRequest::wayland);
        const int offered = int(ClipboardRequest::waylandWhereOffered);
        const QString wd = QStringLiteral("WAYLAND_DISPLAY=wayland-0");
        // Without a Wayland display the X11 clipboard is the one in use, so it cannot miss copies.
        QTest::newRow("X11 session") << QStringList{"XDG_SESSION_TYPE=x11"} << x11 << false;
        QTest::newRow("KDE") << QStringList{wd, "XDG_CURRENT_DESKTOP=KDE"} << offered << true;
        QTest::newRow("Sway") << QStringList{wd, "XDG_CURRENT_DESKTOP=sway"} << offered << true;
        // XDG_CURRENT_DESKTOP can hold several names separated by colons, and GNOME as one of them
        // is enough to turn the second answer to false.
        QTest::newRow("GNOME bridges")
            << QStringList{wd, "XDG_CURRENT_DESKTOP=ubuntu:GNOME"} << offered << false;
        // Forcing x11 changes the request but not the facts: on this desktop the X11 clipboard may
        // still miss copies.
        QTest::newRow("forced x11 on Wayland")
            << QStringList{wd, "NUVREL_CLIPBOARD=x11"} << x11 << true;
        // The forced word decides even with no Wayland display in the environment, while the
        // second answer still follows the environment.
        QTest::newRow("forced wayland")
            << QStringList{"NUVREL_CLIPBOARD=wayland"} << wayland << false;
        QTest::newRow("unknown word counts as unset")
            << QStringList{wd, "NUVREL_CLIPBOARD=kde"} << offered << true;
    }
    void clipboardChoice() {
        QFETCH(QStringList, environment);
        QFETCH(int, request);
        QFETCH(bool, x11MayMiss);
        QProcessEnvironment env;
        for (const QString& pair : environment)
            env.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
        QCOMPARE(int(clipboardRequest(env)), request);
        QCOMPARE(x11ClipboardMayMissCopies(env), x11MayMiss);
    }

    // ---- One instance, commands handed over ----

    void secondStartHandsOver_data() {
        QTest::addColumn<QString>("word");
        QTest::addColumn<int>("accepted");
        QTest::addColumn<int>("command");
        QTest::newRow("process") << "process" << 1 << int(RemoteCommand::process);
        QTest::newRow("quit") << "quit" << 1 << int(RemoteCommand::quit);
        QTest::newRow("settings") << "settings" << 1 << int(RemoteCommand::settings);
        // Accepted without a command: the second start gets its "ok", yet commandReceived() must
        // stay silent.
        QTest::newRow("ping") << "ping" << 1 << noCommand;
        QTest::newRow("unknown") << "reboot" << 0 << noCommand;
        // 200 bytes are over the limit of 64 for a line, so the primary hangs up without an
        // answer, and send() has to report that as not accepted.
        QTest::newRow("overlong") << QString(200, QLatin1Char('x')) << 0 << noCommand;
    }
    void secondStartHandsOver() {
        QFETCH(QString, word);
        QFETCH(int, accepted);
        QFETCH(int, command);
        SingleInstance primary(dir);
        QCOMPARE(primary.claim(1000), SingleInstance::Claim::primary);
        QVERIFY(primary.listen());
        QList<RemoteCommand> received;
        // Connected before the second start runs, because the command is emitted while
        // secondStart() turns the event loop.
        connect(&primary, &SingleInstance::commandReceived, this,
                [&received](RemoteCommand c) { received.append(c); });

        SingleInstance::Claim claimed{};
        QCOMPARE(secondStart(word, &claimed), accepted);
        QCOMPARE(claimed, SingleInstance::Claim::secondary);
        if (command == noCommand) {
            QVERIFY(received.isEmpty());
        } else {
            // Polled, because the primary runs the command after it has answered and closed, which
            // may be later than the moment the second start has its reply.
            QTRY_COMPARE(received.size(), 1);
            QCOMPARE(int(received.first()), command);
        }
        // The lock is still the first one's.
        QVERIFY(QFile::exists(lockPath()));
    }

    void lockAndSocketAreGoneAfterExit() {
        {
            // The end of this block stands for the program's exit: the destructor has to remove
            // both files.
            SingleInstance primary(dir);
            QCOMPARE(primary.claim(1000), SingleInstance::Claim::primary);
            QVERIFY(primary.listen());
            QVERIFY(QFile::exists(socketPath()));
        }
        QVERIFY(!QFile::exists(lockPath()));
        QVERIFY(!QFile::exists(socketPath()));
        // With the first object gone, the same process can claim again, so nothing of the old
        // claim lingers in memory either.
        SingleInstance next(dir);
        QCOMPARE(next.claim(1000), SingleInstance::Claim::primary);
    }

    void socketIsForThisUserOnly() {
        SingleInstance primary(dir);
        QCOMPARE(primary.claim(1000), SingleInstance::Claim::primary);
        QVERIFY(primary.listen());
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(socketPath()).constData(), &info), 0);
        QVERIFY(S_ISSOCK(info.st_mode));
        // The mask 077 covers all bits for the group and for others. On Linux, connecting to a
        // unix socket takes write permission on its file.
        QCOMPARE(int(info.st_mode & 077), 0);
    }

    // Whatever the umask, only the owner can reach the socket, from the moment
    // it exists.
    void socketModeIgnoresUmask_data() {
        QTest::addColumn<int>("mask");
        // With no umask at all, a plain bind() would give a socket file open to everyone, so this
        // row shows whether the mode is set on purpose.
        QTest::newRow("000") << 000;
        QTest::newRow("002") << 002;
        QTest::newRow("022") << 022;
        QTest::newRow("077") << 077;
    }
    void socketModeIgnoresUmask() {
        QFETCH(int, mask);
        const mode_t saved = ::umask(mode_t(mask));
        // The umask belongs to the whole process. The guard puts it back even when a failing check
        // returns early, so later tests do not run under this one.
        auto restore = qScopeGuard([saved] { ::umask(saved); });
        SingleInstance primary(dir);
        QCOMPARE(primary.claim(1000), SingleInstance::Claim::primary);
        QVERIFY2(primary.listen(), qPrintable(primary.errorString()));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(socketPath()).constData(), &info), 0);
        QVERIFY(S_ISSOCK(info.st_mode));
        QCOMPARE(int(info.st_mode & 077), 0);
        // The other direction: the owner keeps read and write, otherwise this user's own later
        // starts could not connect.
        QCOMPARE(int(info.st_mode & 0600), 0600);
    }

    // One line of at most 64 bytes, answered, then the connection is closed
    // and only then is the command run.
    void lineFromClient_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("splitAt"); // -1: sent at once
        QTest::addColumn<bool>("endWriting");
        QTest::addColumn<QByteArray>("reply"); // empty: dropped unanswered
        QTest::addColumn<int>("command");
        const int none = noCommand;
        QTest::newRow("command") << QByteArray("process\n") << -1 << false << QByteArray("ok\n")
                                 << int(RemoteCommand::process);
        QTest::newRow("ping") << QByteArray("ping\n") << -1 << false << QByteArray("ok\n") << none;
        QTest::newRow("unknown word")
            << QByteArray("reboot\n") << -1 << false << QByteArray("unknown\n") << none;
        QTest::newRow("empty line")
            << QByteArray("\n") << -1 << false << QByteArray("unknown\n") << none;
        // The carriage return before the line end is dropped, so "quit\r\n" is read as quit.
        QTest::newRow("carriage return") << QByteArray("quit\r\n") << -1 << false
                                         << QByteArray("ok\n") << int(RemoteCommand::quit);
        // Split after "toggle": a first piece without a line end has to wait for "-auto-mode" and
        // must not be judged alone.
        QTest::newRow("in two pieces") << QByteArray("toggle-auto-mode\n") << 6 << false
                                       << QByteArray("ok\n") << int(RemoteCommand::toggleAutoMode);
        // Anything after the first line end is ignored, so quit is neither answered nor run.
        QTest::newRow("only the first line counts")
            << QByteArray("settings\nquit\n") << -1 << false << QByteArray("ok\n")
            << int(RemoteCommand::settings);
        // The client has stopped writing but can still read, and a complete line has to be
        // answered all the same.
        QTest::newRow("writing ended after the line")
            << QByteArray("cancel\n") << -1 << true << QByteArray("ok\n")
            << int(RemoteCommand::cancel);
        // "process" has 7 bytes and 57 spaces make 64, with the line end not counted. The spaces
        // at the end are trimmed, so the word is still recognised.
        QTest::newRow("longest line: 64 bytes")
            << QByteArray("process") + QByteArray(57, ' ') + '\n'
            << -1 << false << QByteArray("ok\n") << int(RemoteCommand::process);
        // One space more, 7 + 58 = 65, is over the limit. The connection is dropped without an
        // answer although the trimmed word would be valid.
        QTest::newRow("65 bytes") << QByteArray("process") + QByteArray(58, ' ') + '\n'
                                  << -1 << false << QByteArray() << none;
        // Must be dropped without a line end ever coming, otherwise a client could make the
        // primary collect bytes without limit.
        QTest::newRow("long, no line end")
            << QByteArray(200, 'x') << -1 << false << QByteArray() << none;
        // 40 bytes come first and 60 more with the line end follow. Each piece is within the
        // limit, so the total has to be counted.
        QTest::newRow("long, in pieces") << QByteArray(100, 'x') + '\n'
                                         << 40 << false << QByteArray() << none;
        // A word cut off by the end of the connection is not a line: it might be the start of a
        // longer one, so it is not run.
        QTest::newRow("gone before the line end")
            << QByteArray("process") << -1 << true << QByteArray() << none;
    }
    void lineFromClient() {
        QFETCH(QByteArray, request);
        QFETCH(int, splitAt);
        QFETCH(bool, endWriting);
        QFETCH(QByteArray, reply);
        QFETCH(int, command);
        SingleInstance primary(dir);
        QCOMPARE(primary.claim(1000), SingleInstance::Claim::primary);
        QVERIFY(primary.listen());

        RawClient client(socketPath());
        QVERIFY(client.fd >= 0);
        QList<RemoteCommand> received;
        QByteArray answeredBeforeCommand;
        bool closedBeforeCommand = false;
        // Looks at the client at the very moment the command is emitted. readNow() runs no events,
        // so it finds just what the primary had already sent and closed by then.
        connect(&primary, &SingleInstance::commandReceived, this, [&](RemoteCommand c) {
            received.append(c);
            client.readNow();
            answeredBeforeCommand = client.received;
            closedBeforeCommand = client.closed;
        });

        // Two writes in a row could reach the primary as one piece; the pause in between runs the
        // event loop so that it reads the first alone.
        if (splitAt >= 0) {
            QVERIFY(client.write(request.left(splitAt)));
            // The primary sees the first piece on its own.
            QTest::qWait(100);
            QVERIFY(client.write(request.mid(splitAt)));
        } else {
            QVERIFY(client.write(request));
        }
        // Closes the writing side alone, so the answer can still be received.
        if (endWriting)
            QCOMPARE(::shutdown(client.fd, SHUT_WR), 0);

        QVERIFY(client.waitUntilClosed());
        QCOMPARE(client.received, reply);
        if (command == noCommand) {
            QVERIFY(received.isEmpty());
        } else {
            // Compared at once and not polled: when this client sees the connection close, the
            // command must have been delivered.
            QCOMPARE(received.size(), 1);
            QCOMPARE(int(received.first()), command);
            // These two values were saved inside the slot. They are what proves the order of
            // answer, close and command, which the final state could not show.
            QCOMPARE(answeredBeforeCommand, reply);
            QVERIFY(closedBeforeCommand);
        }
    }

    // Clients that stall hold up nobody: the next start is answered at once,
    // and the stalled ones are let go after a while.
    void stalledClientsDoNotBlock_data() {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<int>("clients");
        QTest::newRow("silent") << QByteArray() << 1;
        // 16 is also the number of waiting connections the primary keeps, so the real start below
        // arrives at a full house.
        QTest::newRow("many silent") << QByteArray() << 16;
        QTest::newRow("half a line") << QByteArray("proc") << 1;
        // The answer is written although the client does not read it; it waits in the socket's
        // buffer and must not hold up the primary.
        QTest::newRow("never reads its answer") << QByteArray("ping\n") << 4;
    }
    void stalledClientsDoNotBlock() {
        QFETCH(QByteArray, sent);
        QFETCH(int, clients);
        SingleInstance primary(dir);
        QCOMPARE(primary.claim(1000), SingleInstance::Claim::primary);
        QVERIFY(primary.listen());
        QList<RemoteCommand> received;
        connect(&primary, &SingleInstance::commandReceived, this,
                [&received](RemoteCommand c) { received.append(c); });

        std::vector<std::unique_ptr<RawClient>> stalled;
        for (int i = 0; i < clients; ++i) {
            stalled.push_back(std::make_unique<RawClient>(socketPath()));
            QVERIFY(stalled.back()->fd >= 0);
            QVERIFY(stalled.back()->write(sent));
        }
        // One turn of the event loop lets the primary take up the stalled clients before the real
        // start arrives.
        QCoreApplication::processEvents();

        QCOMPARE(secondStart(QStringLiteral("process")), 1);
        QTRY_COMPARE(received, QList<RemoteCommand>{RemoteCommand::process});

        for (auto& client : stalled) {
            // The stalled ones are let go after about 5 seconds; the other 10 are slack for a slow
            // machine.
            QVERIFY(client->waitUntilClosed(connectionLifetime + 10000));
            // A complete line had its "ok" long before the close. Silence or half a line ends
            // without an answer.
            QCOMPARE(client->received,
                     sent.isEmpty() || !sent.endsWith('\n') ? QByteArray() : QByteArray("ok\n"));
        }
        // Checked again after all have gone: dropping "proc" must not have run anything.
        QCOMPARE(received, QList<RemoteCommand>{RemoteCommand::process});
    }

    // Idle clients cannot pile up descriptors: past 16 waiting connections
    // the oldest is closed, the newest stay, and a real start still gets in.
    void idleConnectionsAreCapped_data() {
        QTest::addColumn<int>("clients");
        QTest::addColumn<QByteArray>("sent");
        // Exactly at the limit nobody is dropped. One more client, in the next row, costs the
        // oldest its place.
        QTest::newRow("16 silent: all kept") << 16 << QByteArray();
        QTest::newRow("17 silent") << 17 << QByteArray();
        QTest::newRow("200 silent") << 200 << QByteArray();
        QTest::newRow("40 with half a line") << 40 << QByteArray("proc");
    }
    void idleConnectionsAreCapped() {
        QFETCH(int, clients);
        QFETCH(QByteArray, sent);
        // Has to equal the limit the primary works with, as the number of dropped clients is
        // derived from it.
        constexpr int cap = 16;
        SingleInstance primary(dir);
        QCOMPARE(primary.claim(1000), SingleInstance::Claim::primary);
        QVERIFY(primary.listen());
        QList<RemoteCommand> received;
        connect(&primary, &SingleInstance::commandReceived, this,
                [&received](RemoteCommand c) { received.append(c); });

        std::vector<std::unique_ptr<RawClient>> idle;
        for (int i = 0; i < clients; ++i) {
            idle.push_back(std::make_unique<RawClient>(socketPath()));
            QVERIFY(idle.back()->fd >= 0);
            QVERIFY(idle.back()->write(sent));
            // Accepted in order, as they would come from separate programs.
            QCoreApplication::processEvents();
        }
        // 17 clients give 1 dropped and 200 give 184; with 16 the difference is 0 and the loop
        // below does nothing.
        const int dropped = std::max(0, clients - cap);
        // Waits at most 2.5 seconds, half the lifetime of a silent connection, so a close by
        // timeout is not mistaken for one by the cap.
        for (int i = 0; i < dropped; ++i)
            QVERIFY2(idle[size_t(i)]->waitUntilClosed(connectionLifetime / 2),
                     qPrintable(QString::number(i)));
        QCoreApplication::processEvents();
        // The clients from `dropped` on are the newest 16. They have to be open still, which holds
        // while their own 5 seconds have not run out.
        for (int i = dropped; i < clients; ++i) {
            idle[size_t(i)]->readNow();
            QVERIFY2(!idle[size_t(i)]->closed, qPrintable(QString::number(i)));
        }

        QCOMPARE(secondStart(QStringLiteral("process")), 1);
        QTRY_COMPARE(received, QList<RemoteCommand>{RemoteCommand::process});
        // Its connection took the place of the oldest still waiting.
        QVERIFY(idle[size_t(dropped)]->waitUntilClosed(connectionLifetime / 2));
        // None of them sent a whole line, so none may have received anything, whether dropped or
        // still waiting.
        for (auto& client : idle)
            QCOMPARE(client->received, QByteArray());
    }

    // sun_path holds 107 bytes and the terminating zero: a longer path is an
    // error, never a cut or overflowing address.
    void socketPathLength_data() {
        QTest::addColumn<int>("length");
        QTest::newRow("107 bytes: fits") << 107;
        QTest::newRow("108 bytes") << 108;
        QTest::newRow("300 bytes") << 300;
    }
    void socketPathLength() {
        QFETCH(int, length);
        // Nested folders of at most 200 bytes a name, whatever the temporary
        // folder's own length.
        dir = tmp->path();
        // What is left to fill with folder names, counted in encoded bytes because sun_path holds
        // bytes and not characters.
        int rest = length - int(QFile::encodeName(dir).size()) - int(qstrlen("/nuvrel.socket"));
        // The shortest part that can be added is a slash and one letter, which takes 2 bytes.
        QVERIFY2(rest >= 2, "the temporary folder's path is too long for this test");
        // With 250 bytes to fill, the first turn adds a slash and 200 letters, leaving 49, and the
        // second adds a slash and 48 letters.
        while (rest > 0) {
            int name = qMin(rest - 1, 200);
            // With 202 to fill, a name of 200 would leave 1 byte, too little for a slash and a
            // letter. Shortened to 199 it leaves 2, which the next turn fills exactly.
            if (rest - (name + 1) == 1)
                --name; // leave room for one more "/" and a name
            dir += QLatin1Char('/') + QString(name, QLatin1Char('d'));
            QCOMPARE(::mkdir(QFile::encodeName(dir).constData(), 0700), 0);
            rest -= name + 1;
        }
        QCOMPARE(int(QFile::encodeName(socketPath()).size()), length);
        const bool fits = length <= 107;

        // Held by pointer so that it can be released halfway through the test, before the lock is
        // written by hand.
        auto primary = std::make_unique<SingleInstance>(dir);
        // Claiming needs the lock and not a socket of its own, so it succeeds at any of the
        // lengths; listen() is where the path matters.
        QCOMPARE(primary->claim(1000), SingleInstance::Claim::primary);
        QCOMPARE(primary->listen(), fits);
        if (fits) {
            // At 107 bytes the client side has to manage the full length too, not just the
            // listener.
            QCOMPARE(secondStart(QStringLiteral("ping")), 1);
            return;
        }
        QVERIFY2(primary->errorString().contains(QLatin1String("too long")),
                 qPrintable(primary->errorString()));
        // A shortened address would have created a socket under another name or in another place,
        // so the failure has to come before bind().
        QVERIFY(!QFileInfo::exists(socketPath()));

        // A later start says why at once instead of waiting for an answer.
        SingleInstance later(dir);
        QElapsedTimer waited;
        waited.start();
        // The limit of 20 seconds is far above the 10 checked below, so a claim that waited it out
        // would be noticed.
        QCOMPARE(later.claim(20000), SingleInstance::Claim::failed);
        QVERIFY2(later.errorString().contains(QLatin1String("too long")),
                 qPrintable(later.errorString()));
        QVERIFY(waited.elapsed() < 10000);

        // A lock nobody holds is still taken over, even one naming a live
        // process of the same name.
        primary.reset();
        {
            QFile file(lockPath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The five lines of a lock that matches this live process in every respect. Since no
            // process holds a lock on the file, it still does not count.
            file.write(QByteArray::number(QCoreApplication::applicationPid()) + '\n' +
                       QFileInfo(QCoreApplication::applicationFilePath()).fileName().toUtf8() +
                       '\n' + QSysInfo::machineHostName().toUtf8() + '\n' +
                       QSysInfo::machineUniqueId() + '\n' + QSysInfo::bootUniqueId() + '\n');
        }
        SingleInstance next(dir);
        QCOMPARE(next.claim(5000), SingleInstance::Claim::primary);
        // The claim succeeds, but the path is as long as before, so listening fails again.
        QVERIFY(!next.listen());
    }

    // ---- What a crash leaves behind ----

    void staleLockDoesNotBlock_data() {
        QTest::addColumn<QByteArray>("lock");
        QTest::addColumn<bool>("deadSocket");
        // Host and ids are taken from this machine, because QLockFile can judge an owner by its
        // pid only when the lock comes from the same host.
        const QByteArray host = QSysInfo::machineHostName().toUtf8();
        const QByteArray ids = QSysInfo::machineUniqueId() + '\n' + QSysInfo::bootUniqueId() + '\n';
        const QByteArray dead = QByteArray::number(finishedProcessId());
        QTest::newRow("dead owner") << dead + "\nnuvrel\n" + host + '\n' + ids << false;
        QTest::newRow("dead owner and its socket")
            << dead + "\nnuvrel\n" + host + '\n' + ids << true;
        // Our own pid under another program's name: the pid was reused.
        QTest::newRow("pid reused by another program")
            << QByteArray::number(QCoreApplication::applicationPid()) + "\nnuvrel\n" + host + '\n' +
                   ids
            << false;
        // An empty lock names no owner at all, and the dead socket next to it gives no answer
        // either.
        QTest::newRow("empty, a crash while writing") << QByteArray() << true;
        QTest::newRow("garbage") << QByteArray("not a lock\n") << false;
    }
    void staleLockDoesNotBlock() {
        QFETCH(QByteArray, lock);
        QFETCH(bool, deadSocket);
        {
            QFile file(lockPath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(lock);
        }
        if (deadSocket)
            QVERIFY(leaveDeadSocket(socketPath()));

        SingleInstance instance(dir);
        QCOMPARE(instance.claim(5000), SingleInstance::Claim::primary);
        // bind() fails on a path that already exists, so with a dead socket in place listen()
        // succeeds only if that file is cleared away first.
        QVERIFY2(instance.listen(), qPrintable(instance.errorString()));
        QLockFile probe(lockPath());
        qint64 pid = 0;
        // Read from the file and not asked of the instance: the lock has to name the new owner, or
        // a later start would judge it by the old content.
        QVERIFY(probe.getLockInfo(&pid, nullptr, nullptr));
        QCOMPARE(pid, QCoreApplication::applicationPid());
        // The proof from the client's side that the socket now belongs to a listener that answers.
        QCOMPARE(secondStart(QStringLiteral("ping")), 1);
    }

    // A running instance that does not answer keeps its lock: better a clear
    // error than two instances.
    void liveSilentInstanceIsNotOverridden() {
        QLockFile holder(lockPath());
        // 0 turns off ageing, so the lock does not become stale with time, as suits an owner that
        // runs for long.
        holder.setStaleLockTime(0);
        QVERIFY(holder.tryLock());
        SingleInstance instance(dir);
        // The lock is held by a live process but there is no socket to connect to, so the claim
        // ends after its 300 milliseconds without either role.
        QCOMPARE(instance.claim(300), SingleInstance::Claim::failed);
        QVERIFY2(instance.errorString().contains(QLatin1String("does not answer")),
                 qPrintable(instance.errorString()));
        QVERIFY(holder.isLocked());
        // isLocked() tells what the holder itself believes. The file has to be looked at too, as a
        // claim could have deleted it behind its back.
        QVERIFY(QFile::exists(lockPath()));
    }

    // A running instance that takes the connection but answers wrongly or not
    // at all: the second start gives up at its deadline, whatever it meets.
    void sendKeepsItsDeadline_data() {
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("closes");
        // What send() must return. Just one row has true: the full answer "ok" with its line end.
        QTest::addColumn<bool>("taken");
        QTest::newRow("ok") << true << QByteArray("ok\n") << false << true;
        QTest::newRow("unknown") << true << QByteArray("unknown\n") << false << false;
        // Without the line end the answer might be the start of another word, so it is not taken
        // as a yes.
        QTest::newRow("ok without line end") << true << QByteArray("ok") << false << false;
        QTest::newRow("a long answer") << true << QByteArray(500, 'o') << false << false;
        QTest::newRow("never answers") << true << QByteArray() << false << false;
        QTest::newRow("closes at once") << true << QByteArray() << true << false;
        // The connection then stays in the listener's queue: the claim has succeeded, but nobody
        // will read the request.
        QTest::newRow("never accepts") << false << QByteArray() << false << false;
    }
    void sendKeepsItsDeadline() {
        QFETCH(bool, accepted);
        QFETCH(QByteArray, answer);
        QFETCH(bool, closes);
        QFETCH(bool, taken);
        // The held lock plays the running instance, and the socket below is answered by hand so
        // that each wrong behaviour can be produced.
        QLockFile holder(lockPath());
        holder.setStaleLockTime(0);
        QVERIFY(holder.tryLock());
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto closeListener = qScopeGuard([listener] { ::close(listener); });
        const sockaddr_un address = addressOf(socketPath());
        QCOMPARE(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        QCOMPARE(::listen(listener, 4), 0);

        SingleInstance secondary(dir);
        // Gives secondary before anything is accepted, since the kernel completes the connection
        // from the queue. The accept4() below therefore finds it waiting and does not block.
        QCOMPARE(secondary.claim(2000), SingleInstance::Claim::secondary);
        int peer = -1;
        // Captures by reference because the descriptor gets its value later. It goes back to -1
        // after an early close, so it is not closed twice.
        auto closePeer = qScopeGuard([&peer] {
            if (peer >= 0)
                ::close(peer);
        });
        if (accepted) {
            peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            QVERIFY(peer >= 0);
            // Sent before there is a request. The bytes wait in the secondary's buffer until
            // send() reads its answer.
            if (!answer.isEmpty())
                QCOMPARE(::send(peer, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL),
                         ssize_t(answer.size()));
            if (closes) {
                ::close(peer);
                peer = -1;
            }
        }

        QElapsedTimer waited;
        waited.start();
        // The send has half a second. The check below allows 5, enough for a slow machine and
        // still far from hanging.
        QCOMPARE(secondary.send(QStringLiteral("ping"), 500), taken);
        QVERIFY2(waited.elapsed() < 5000, qPrintable(QString::number(waited.elapsed())));
        // A refused second try: the connection is used up.
        QVERIFY(!secondary.send(QStringLiteral("ping"), 500));
        // Exactly 5 bytes prove that the request went out once: the refused second try has written
        // nothing. The zeroed buffer ends the text after them. When the peer is closed or was not
        // accepted, there is nothing to read.
        if (peer >= 0) {
            char request[16] = {};
            QCOMPARE(::recv(peer, request, sizeof(request), MSG_DONTWAIT), ssize_t(5));
            QCOMPARE(QByteArray(request), QByteArray("ping\n"));
        }
    }

    // ---- The folder and the peer ----

    void privateDirectory_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("isPrivate");
        QTest::newRow("0700") << "0700" << true;
        QTest::newRow("0755") << "0755" << false;
        // 0710 and 0701 open the folder by one bit each, so both the group and the others have to
        // be checked, and not just for reading.
        QTest::newRow("0710") << "0710" << false;
        QTest::newRow("0701") << "0701" << false;
        // The link leads to `dir`, which is private itself, so it is the link that has to be
        // turned down.
        QTest::newRow("symlink to a private folder") << "link" << false;
        QTest::newRow("a file") << "file" << false;
        QTest::newRow("missing") << "missing" << false;
    }
    void privateDirectory() {
        QFETCH(QString, kind);
        QFETCH(bool, isPrivate);
        const QString path = tmp->path() + QStringLiteral("/candidate");
        const QByteArray native = QFile::encodeName(path);
        // The mode is written in octal, so "0755" is parsed with base 8. chmod() sets it after
        // mkdir() because the umask would take bits away. For "missing" none of the branches
        // applies and nothing is made.
        if (kind.startsWith(QLatin1Char('0'))) {
            QCOMPARE(::mkdir(native.constData(), 0700), 0);
            QCOMPARE(::chmod(native.constData(), mode_t(kind.toInt(nullptr, 8))), 0);
        } else if (kind == QLatin1String("link")) {
            QVERIFY(QFile::link(dir, path));
        } else if (kind == QLatin1String("file")) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QString why;
        QCOMPARE(isPrivateDirectory(path, &why), isPrivate);
        // The reason has to be given exactly when the answer is no.
        QCOMPARE(why.isEmpty(), isPrivate);
    }

    void runtimeDirectoryChoice() {
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        // Tells an unset variable from an empty one, as qgetenv() gives an empty value for both
        // and restoring them differs.
        const bool had = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
        auto restore = qScopeGuard([&] {
            if (had)
                qputenv("XDG_RUNTIME_DIR", saved);
            else
                qunsetenv("XDG_RUNTIME_DIR");
        });

        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir));
        QCOMPARE(runtimeDirectory().path, dir);

        // An open folder is not used; the private fallback in /tmp is.
        QCOMPARE(::chmod(QFile::encodeName(tmp->path()).constData(), 0755), 0);
        // This folder was just opened to 0755, so it fails the test for a private folder although
        // it belongs to this user.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(tmp->path()));
        const QString fallback = QStringLiteral("/tmp/nuvrel-%1").arg(::geteuid());
        // The fallback is a real path shared with other programs of this user, perhaps a running
        // Nuvrel, so it is removed below only if this test brought it into being. rmdir() also
        // leaves a folder that is not empty.
        const bool existed = QFileInfo::exists(fallback);
        const RuntimeDirectory chosen = runtimeDirectory();
        QCOMPARE(chosen.path, fallback);
        QVERIFY(isPrivateDirectory(chosen.path));
        if (!existed)
            QDir().rmdir(fallback);
    }

    // /tmp/nuvrel-<uid> is anyone's to make first. When it is not ours
    // alone, a private folder in the cache serves instead (made with its
    // parents), else a fresh one; the other folder is left as it is.
    void runtimeDirectoryFallback_data() {
        QTest::addColumn<QString>("shared"); // what is at /tmp/nuvrel-<uid>
        QTest::addColumn<QString>("cache");  // what is at $XDG_CACHE_HOME/nuvrel
        QTest::addColumn<QString>("chosen"); // "cache" or "fresh"
        QTest::newRow("another user's folder") << "other user"
                                               << "absent"
                                               << "cache";
        QTest::newRow("open to everyone") << "0777"
                                          << "absent"
                                          << "cache";
        QTest::newRow("a link to another folder") << "link"
                                                  << "absent"
                                                  << "cache";
        QTest::newRow("a file") << "file"
                                << "absent"
                                << "cache";
        QTest::newRow("cache folder already ours") << "0777"
                                                   << "0700"
                                                   << "cache";
        // Nothing is prepared for this kind: neither the home folder nor .cache exists, so the
        // whole chain has to be created.
        QTest::newRow("cache without its parents") << "0777"
                                                   << "no parents"
                                                   << "cache";
        // Both fixed places are open to others, so a folder with a new name is the way out.
        QTest::newRow("cache folder open too") << "0777"
                                               << "0755"
                                               << "fresh";
    }
    void runtimeDirectoryFallback() {
        QFETCH(QString, shared);
        QFETCH(QString, cache);
        QFETCH(QString, chosen);
        // Giving a folder to another user takes root, so the row is skipped otherwise.
        if (shared == QLatin1String("other user") && ::geteuid() != 0)
            QSKIP("making another user's folder needs root");
        // Stands in for the real /tmp and the real cache, so the test can put whatever it likes in
        // both places.
        RuntimePlaces places;
        places.temporaryRoot = tmp->path() + QStringLiteral("/tmp");
        places.cacheHome = tmp->path() + QStringLiteral("/home/.cache");
        QVERIFY(QDir().mkpath(places.temporaryRoot));
        const QString sharedPath =
            places.temporaryRoot + QStringLiteral("/nuvrel-%1").arg(::geteuid());
        const QByteArray sharedNative = QFile::encodeName(sharedPath);
        if (shared == QLatin1String("link")) {
            QVERIFY(QFile::link(dir, sharedPath));
        } else if (shared == QLatin1String("file")) {
            QFile f(sharedPath);
            QVERIFY(f.open(QIODevice::WriteOnly));
        } else {
            // Made with 0700 first. The other user's folder keeps that mode, so its owner is the
            // one thing wrong with it.
            QCOMPARE(::mkdir(sharedNative.constData(), 0700), 0);
            if (shared == QLatin1String("other user"))
                QCOMPARE(::chown(sharedNative.constData(), 65534, 65534), 0);
            else
                QCOMPARE(::chmod(sharedNative.constData(), mode_t(shared.toInt(nullptr, 8))), 0);
        }
        // lstat() looks at the link itself and not at the folder behind it, so a changed or
        // replaced link would show.
        struct stat sharedBefore {};
        QCOMPARE(::lstat(sharedNative.constData(), &sharedBefore), 0);
        const QString cachePath = places.cacheHome + QStringLiteral("/nuvrel");
        if (cache.startsWith(QLatin1Char('0'))) {
            QVERIFY(QDir().mkpath(cachePath));
            QCOMPARE(
                ::chmod(QFile::encodeName(cachePath).constData(), mode_t(cache.toInt(nullptr, 8))),
                0);
        } else if (cache == QLatin1String("absent")) {
            // Makes the parent alone, leaving the nuvrel folder for the code under test to create.
            QVERIFY(QDir().mkpath(places.cacheHome));
        }

        const RuntimeDirectory first = runtimeDirectory(places);
        QVERIFY2(!first.path.isEmpty(), qPrintable(first.error));
        if (chosen == QLatin1String("cache")) {
            QCOMPARE(first.path, cachePath);
        } else {
            // The new name starts with the shared path and a dash. Its note has to carry a
            // warning, unlike the cache folder, which a second call below has to find again.
            QVERIFY2(first.path.startsWith(sharedPath + QLatin1Char('-')), qPrintable(first.path));
            QVERIFY(first.note.contains(QStringLiteral("will not reach")));
        }
        QString why;
        QVERIFY2(isPrivateDirectory(first.path, &why), qPrintable(why));
        // The user has to learn both which folder was passed over and which one is used now.
        QVERIFY2(first.note.contains(sharedPath) && first.note.contains(first.path),
                 qPrintable(first.note));

        struct stat sharedAfter {};
        QCOMPARE(::lstat(sharedNative.constData(), &sharedAfter), 0);
        // Owner and mode must be as before: the folder must not be taken over or repaired, even
        // where root could do it.
        QCOMPARE(sharedAfter.st_uid, sharedBefore.st_uid);
        QCOMPARE(sharedAfter.st_mode, sharedBefore.st_mode);

        // Nuvrel runs there, and a later start finds it.
        if (chosen == QLatin1String("cache"))
            QCOMPARE(runtimeDirectory(places).path, first.path);
        // From here secondStart() uses the chosen folder, so the whole hand-over is tried there.
        dir = first.path;
        SingleInstance primary(dir);
        QCOMPARE(primary.claim(1000), SingleInstance::Claim::primary);
        QVERIFY2(primary.listen(), qPrintable(primary.errorString()));
        QList<RemoteCommand> received;
        connect(&primary, &SingleInstance::commandReceived, this,
                [&received](RemoteCommand c) { received.append(c); });
        QCOMPARE(secondStart(QStringLiteral("settings")), 1);
        QTRY_COMPARE(received, QList<RemoteCommand>{RemoteCommand::settings});
    }

    void peerOfThisUser() {
        int pair[2];
        // Both ends are made by this process, so the peer's user is surely the current one.
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        QVERIFY(peerIsCurrentUser(pair[0]));
        ::close(pair[0]);
        ::close(pair[1]);
        // An invalid descriptor and a file that is no socket have no peer to ask about. Not
        // knowing has to count as no.
        QVERIFY(!peerIsCurrentUser(-1));
        const int file = ::open("/dev/null", O_RDONLY);
        QVERIFY(!peerIsCurrentUser(file));
        ::close(file);
    }

    // Even when the socket is reachable (here opened up on purpose), another
    // user's command is refused.
    void otherUsersAreRefused() {
        if (::geteuid() != 0)
            QSKIP("acting as another user needs root");
        QStringList log;
        LogCapture capture(log);
        SingleInstance primary(dir);
        QCOMPARE(primary.claim(1000), SingleInstance::Claim::primary);
        QVERIFY(primary.listen());
        QList<RemoteCommand> received;
        connect(&primary, &SingleInstance::commandReceived, this,
                [&received](RemoteCommand c) { received.append(c); });
        // The other user needs search permission on both folders and write permission on the
        // socket. With all three granted, file modes no longer stop the child and the check of the
        // peer's user is what remains.
        QCOMPARE(::chmod(QFile::encodeName(tmp->path()).constData(), 0755), 0);
        QCOMPARE(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
        QCOMPARE(::chmod(QFile::encodeName(socketPath()).constData(), 0777), 0);

        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray native = QFile::encodeName(socketPath());
        // Filled in before the fork, so the child gets by with plain system calls.
        std::memcpy(address.sun_path, native.constData(), size_t(native.size()) + 1);
        const pid_t child = ::fork();
        if (child == 0) {
            // The group goes first, because after giving up root the process could no longer
            // change it. Each way out has a code of its own: 10 for this step, 11 for connecting,
            // 12 for writing, 13 for an answer, 0 for a refusal. _exit() leaves the destructors
            // and exit handlers to the parent.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(10);
            // The instance may hang up before the command is written: that
            // is the refusal too, not a signal that kills this child.
            ::signal(SIGPIPE, SIG_IGN);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
                ::_exit(11);
            // A broken pipe or a reset means that the primary hung up first, which is a refusal.
            // Other errors would be a fault of the test's setup.
            if (::write(fd, "quit\n", 5) != 5)
                ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 12);
            char reply[8] = {};
            // Blocks until the primary answers or hangs up; 0 bytes or an error both mean that no
            // answer came.
            const ssize_t n = ::read(fd, reply, sizeof(reply));
            ::_exit(n > 0 ? 13 : 0); // any answer is a failure
        }
        QVERIFY(child > 0);
        int status = -1;
        bool reaped = false;
        // A blocking waitpid() would stop the event loop the primary needs to turn the child away,
        // so it is polled. `reaped` keeps a later evaluation from waiting for a child that is
        // already collected, which would fail.
        QTRY_VERIFY(reaped || (reaped = ::waitpid(child, &status, WNOHANG) == child));
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        QVERIFY(received.isEmpty());
        QVERIFY(log.contains(QStringLiteral("Refused a remote command from another user")));
    }

    // The other way round: a socket in our folder answered by another user's
    // process is never handed a command.
    void runningInstanceOfAnotherUserIsNotUsed() {
        if (::geteuid() != 0)
            QSKIP("acting as another user needs root");
        QLockFile holder(lockPath());
        holder.setStaleLockTime(0);
        QVERIFY(holder.tryLock());
        QCOMPARE(::chmod(QFile::encodeName(tmp->path()).constData(), 0755), 0);
        // The folder is open for writing, as the other user's process has to create its socket in
        // it.
        QCOMPARE(::chmod(QFile::encodeName(dir).constData(), 0777), 0);

        int release[2];
        // The child waits on the reading end. When the last writing end is closed the pipe reports
        // a hang-up, so the child closes its own copy first; with that copy open it would not be
        // released.
        QCOMPARE(::pipe2(release, O_CLOEXEC), 0);
        const sockaddr_un address = addressOf(socketPath());
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(release[1]);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(10);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
                ::listen(fd, 4) != 0)
                ::_exit(11);
            // Answers "ok" to whoever comes, until released.
            pollfd waits[2] = {{fd, POLLIN, 0}, {release[0], POLLIN, 0}};
            // Waits without a time limit. Any event on the pipe, including the hang-up, ends the
            // loop.
            while (::poll(waits, 2, -1) > 0 && waits[1].revents == 0) {
                const int peer = ::accept(fd, nullptr, nullptr);
                if (peer >= 0) {
                    char line[80];
                    // The child would answer any request with "ok", so a start that did not check
                    // who is answering would believe its command was taken.
                    if (::read(peer, line, sizeof(line)) > 0 && ::write(peer, "ok\n", 3) != 3)
                        ::_exit(12);
                    ::close(peer);
                }
            }
            ::_exit(0);
        }
        ::close(release[0]);
        QVERIFY(child > 0);
        // Runs on every way out of the test. The pipe is closed first, since the child ends only
        // after that and waitpid() would wait for good.
        auto reap = qScopeGuard([&] {
            ::close(release[1]);
            int status = 0;
            ::waitpid(child, &status, 0);
        });
        QTRY_VERIFY(QFileInfo::exists(socketPath()));

        SingleInstance instance(dir);
        // Connecting works and the lock is held, so the user behind the socket is the reason this
        // is not secondary.
        QCOMPARE(instance.claim(500), SingleInstance::Claim::failed);
        QVERIFY(!instance.send(QStringLiteral("quit"), 500));
    }

    // Every socket is closed on every way out and none is passed on to
    // programs Nuvrel starts.
    void socketsAreClosedAndNotInherited() {
        // Taken before anything is opened, as the state that has to be reached again at the end.
        const std::set<int> before = openDescriptors();
        {
            SingleInstance primary(dir);
            QCOMPARE(primary.claim(1000), SingleInstance::Claim::primary);
            QVERIFY(primary.listen());

            // Answered, dropped, refused, and one still waiting.
            for (const QByteArray& request :
                 {QByteArray("ping\n"), QByteArray("quit\n"), QByteArray("what\n"),
                  QByteArray(100, 'x'), QByteArray()}) {
                RawClient client(socketPath());
                QVERIFY(client.write(request));
                // The silent client ends its writing, so the primary sees the end of the
                // connection and does not have to wait out its 5 seconds.
                if (request.isEmpty())
                    QCOMPARE(::shutdown(client.fd, SHUT_WR), 0);
                QVERIFY(client.waitUntilClosed());
            }
            QCOMPARE(secondStart(QStringLiteral("process")), 1);
            RawClient waiting(socketPath());
            // Half a line keeps this connection open on both sides while the sockets are counted.
            QVERIFY(waiting.write("proc"));

            // A later start's connection, made from this same process.
            SingleInstance secondary(dir);
            // Made without running events: the connection waits in the queue, and the polling
            // below lets the primary accept it.
            QCOMPARE(secondary.claim(1000), SingleInstance::Claim::secondary);

            // The listener, the secondary's connection and the two accepted ones.
            QTRY_COMPARE(newSockets(before, {waiting.fd}).size(), size_t(4));
            // Without FD_CLOEXEC a program started later would inherit the socket and could keep
            // it open after this one has ended.
            for (int fd : newSockets(before, {waiting.fd}))
                QVERIFY2(::fcntl(fd, F_GETFD) & FD_CLOEXEC, qPrintable(QString::number(fd)));
        }
        // A failed claim leaves nothing open either.
        {
            QLockFile holder(lockPath());
            holder.setStaleLockTime(0);
            QVERIFY(holder.tryLock());
            SingleInstance instance(dir);
            // The claim gives up after 300 milliseconds, and its attempts to connect must not
            // leave a descriptor behind.
            QCOMPARE(instance.claim(300), SingleInstance::Claim::failed);
        }
        // Sockets are compared first, which gives a clearer message. The full comparison after it
        // also catches other descriptors, such as that of the lock file.
        QCOMPARE(newSockets(before, {}), std::set<int>());
        QCOMPARE(openDescriptors(), before);
    }
};

// The application object made here provides the event loop from which the primaries answer.
QTEST_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
