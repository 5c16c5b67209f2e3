#include "app/single_instance.h"

#include "core/log.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace nuvrel {

namespace {

const QString pingWord = QStringLiteral("ping");
constexpr qsizetype maxLineLength = 64;
constexpr int connectionLifetimeMs = 5000;
// Connections that have not sent their line yet. A start hands its command
// over within milliseconds, so more than this are idle clients; each holds a
// descriptor until its lifetime ends, and the oldest makes room.
constexpr int maxPendingConnections = 16;
constexpr int connectTimeoutMs = 250;
// Accepting again after running out of descriptors, rather than spinning.
constexpr int acceptPauseMs = 200;

struct CommandName {
    RemoteCommand command;
    const char* name;
};
constexpr CommandName commandNames[] = {
    {RemoteCommand::process, "process"},
    {RemoteCommand::toggleAutoMode, "toggle-auto-mode"},
    {RemoteCommand::switchLanguage, "switch-language"},
    {RemoteCommand::settings, "settings"},
    {RemoteCommand::quit, "quit"},
    {RemoteCommand::cancel, "cancel"},
    {RemoteCommand::restoreClipboard, "restore-clipboard"},
    {RemoteCommand::ask, "ask"},
};

QString systemError(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

// Closes the descriptor on every way out unless released.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd(fd) {}
    ~FileDescriptor() {
        if (fd >= 0)
            ::close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd; }
    int release() { return std::exchange(fd, -1); }

private:
    int fd;
};

// The socket's address, or an error when the path does not fit: sun_path is
// a fixed 108 bytes, and a cut path would name another file.
std::optional<sockaddr_un> socketAddress(const QString& path, QString* why) {
    const QByteArray native = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (native.isEmpty() || native.contains('\0')) {
        *why = QStringLiteral("the socket path \"%1\" is not usable").arg(path);
        return std::nullopt;
    }
    if (size_t(native.size()) >= sizeof(address.sun_path)) {
        *why = QStringLiteral("the socket path %1 is too long (%2 bytes, at most %3)")
                   .arg(path)
                   .arg(native.size())
                   .arg(sizeof(address.sun_path) - 1);
        return std::nullopt;
    }
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()) + 1);
    return address;
}

int pollFor(int fd, short events, const QDeadlineTimer& deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int timeout = deadline.isForever()
                                ? -1
                                : int(std::clamp<qint64>(deadline.remainingTime(), 0,
                                                         std::numeric_limits<int>::max()));
        const int result = ::poll(&entry, 1, timeout);
        if (result < 0 && errno == EINTR)
            continue;
        return result > 0 ? entry.revents : result;
    }
}

// One accepted connection: reads a line, answers it and goes. Its socket is
// non-blocking, so a client that stalls never holds up the event loop.
class CommandConnection : public QObject {
public:
    CommandConnection(int fd, SingleInstance* instance, QObject* parent)
        : QObject(parent), fd(fd), instance(instance),
          notifier(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read)) {
        connect(notifier.get(), &QSocketNotifier::activated, this, &CommandConnection::readLine);
        // A client that connects and says nothing does not stay forever.
        QTimer::singleShot(connectionLifetimeMs, this, &CommandConnection::drop);
    }
    ~CommandConnection() override {
        notifier.reset();
        closeSocket();
    }

    bool isOpen() const { return fd >= 0; }

    void drop() {
        notifier->setEnabled(false);
        closeSocket();
        deleteLater();
    }

private:
    void closeSocket() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    void readLine() {
        char chunk[maxLineLength + 1];
        for (;;) {
            // No more than a line can hold: a longer one is refused anyway.
            const qsizetype room = maxLineLength + 1 - line.size();
            const ssize_t n = ::read(fd, chunk, size_t(room));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return; // the rest of the line comes later
            if (n <= 0)
                return drop(); // gone, or an error, before a whole line
            line.append(chunk, n);
            if (line.contains('\n'))
                break;
            if (line.size() > maxLineLength)
                return drop();
        }

        const QString word = QString::fromUtf8(line.left(line.indexOf('\n'))).trimmed();
        const auto command = remoteCommandFromName(word);
        const QByteArray reply = command || word == pingWord ? "ok\n" : "unknown\n";
        // The socket is fresh, so the few bytes fit; a client that cannot take
        // them is gone, and a command it was not told about is not run.
        ssize_t written = -1;
        do
            written = ::send(fd, reply.constData(), size_t(reply.size()), MSG_NOSIGNAL);
        while (written < 0 && errno == EINTR);
        const bool answered = written == reply.size();
        SingleInstance* const receiver = instance;
        drop();
        // Last: a receiver may open a window or end the program.
        if (answered && command)
            Q_EMIT receiver->commandReceived(*command);
    }

    int fd;
    SingleInstance* instance;
    std::unique_ptr<QSocketNotifier> notifier;
    QByteArray line;
};

} // namespace

QString remoteCommandName(RemoteCommand command) {
    for (const auto& entry : commandNames)
        if (entry.command == command)
            return QString::fromLatin1(entry.name);
    return {};
}

std::optional<RemoteCommand> remoteCommandFromName(const QString& name) {
    for (const auto& entry : commandNames)
        if (name == QLatin1String(entry.name))
            return entry.command;
    return std::nullopt;
}

bool isPrivateDirectory(const QString& path, QString* why) {
    struct stat info {};
    const QByteArray native = QFile::encodeName(path);
    auto fail = [&](const QString& reason) {
        if (why)
            *why = reason;
        return false;
    };
    if (::lstat(native.constData(), &info) != 0)
        return fail(QStringLiteral("%1: %2").arg(path, systemError(errno)));
    if (!S_ISDIR(info.st_mode))
        return fail(QStringLiteral("%1 is not a folder").arg(path));
    if (info.st_uid != ::geteuid())
        return fail(QStringLiteral("%1 belongs to another user").arg(path));
    if ((info.st_mode & 077) != 0)
        return fail(QStringLiteral("%1 is open to other users").arg(path));
    return true;
}

RuntimePlaces RuntimePlaces::fromEnvironment() {
    RuntimePlaces places;
    places.runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    places.cacheHome = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return places;
}

namespace {

// `path` as a folder of this user's alone: made with mode 0700 when absent
// (its parents as usual), used when it is already private, else refused.
bool privateFolder(const QString& path, QString* why) {
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0) {
        const int code = errno;
        if (code == ENOENT) {
            const QString parent = QFileInfo(path).absolutePath();
            if (!QDir().mkpath(parent)) {
                *why = QStringLiteral("cannot create %1").arg(parent);
                return false;
            }
            if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
                *why = QStringLiteral("cannot create %1: %2").arg(path, systemError(errno));
                return false;
            }
        } else if (code != EEXIST) {
            *why = QStringLiteral("cannot create %1: %2").arg(path, systemError(code));
            return false;
        }
    }
    return isPrivateDirectory(path, why);
}

// The socket's path must fit sun_path, or the folder is of no use.
bool socketFits(const QString& folder, QString* why) {
    QString unused;
    if (socketAddress(folder + QStringLiteral("/nuvrel.socket"), &unused))
        return true;
    *why = QStringLiteral("the path %1 is too long for a socket").arg(folder);
    return false;
}

} // namespace

RuntimeDirectory runtimeDirectory(const RuntimePlaces& places) {
    const QString& xdg = places.runtimeDir;
    if (!xdg.isEmpty() && isPrivateDirectory(xdg))
        return {xdg, {}, {}};

    // Every start of this user finds the same folder here, so a second start
    // reaches the first.
    const QString shared =
        QStringLiteral("%1/nuvrel-%2").arg(places.temporaryRoot).arg(::geteuid());
    QString sharedWhy;
    if (privateFolder(shared, &sharedWhy))
        return {shared, {}, {}};

    // Anyone may have made that folder first. A folder in the user's own
    // home is out of others' reach, and every start finds it too.
    QString cacheWhy = QStringLiteral("no cache folder is known");
    if (!places.cacheHome.isEmpty()) {
        const QString cache = places.cacheHome + QStringLiteral("/nuvrel");
        if (privateFolder(cache, &cacheWhy) && socketFits(cache, &cacheWhy))
            return {cache, {}, QStringLiteral("%1; using %2 instead").arg(sharedWhy, cache)};
    }

    // A fresh folder no one else can have made. Later starts look elsewhere,
    // so commands from them do not reach this instance.
    QByteArray pattern = QFile::encodeName(
        QStringLiteral("%1/nuvrel-%2-XXXXXX").arg(places.temporaryRoot).arg(::geteuid()));
    if (::mkdtemp(pattern.data()) == nullptr)
        return {{},
                QStringLiteral("%1, %2, and no private folder could be made in %3: %4")
                    .arg(sharedWhy, cacheWhy, places.temporaryRoot, systemError(errno)),
                {}};
    const QString fresh = QFile::decodeName(pattern);
    return {fresh,
            {},
            QStringLiteral("%1 and %2; using %3 instead, which later starts cannot find: "
                           "commands such as nuvrel --process will not reach this Nuvrel")
                .arg(sharedWhy, cacheWhy, fresh)};
}

bool peerIsCurrentUser(qintptr socketDescriptor) {
    if (socketDescriptor < 0)
        return false;
    struct ucred credentials {};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials,
                     &length) != 0 ||
        length != sizeof(credentials))
        return false;
    return credentials.uid == ::geteuid();
}

SingleInstance::SingleInstance(const QString& dir, QObject* parent)
    : QObject(parent), directory(dir) {}

SingleInstance::~SingleInstance() {
    close();
    closeConnection();
    lock.reset(); // removes the lock file if held
}

QString SingleInstance::lockFilePath() const {
    return directory + QStringLiteral("/nuvrel.lock");
}
QString SingleInstance::socketPath() const {
    return directory + QStringLiteral("/nuvrel.socket");
}

void SingleInstance::closeConnection() {
    if (connection >= 0)
        ::close(connection);
    connection = -1;
}

bool SingleInstance::connectToRunning() {
    QString why;
    const auto address = socketAddress(socketPath(), &why);
    if (!address)
        return false;
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0)
        return false;
    const QDeadlineTimer deadline(connectTimeoutMs);
    for (;;) {
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address),
                      sizeof(*address)) == 0)
            break;
        const int code = errno;
        if (code == EISCONN) // an interrupted attempt went through after all
            break;
        if (code == EINTR)
            continue;
        if (code == EINPROGRESS) {
            int failure = 0;
            socklen_t length = sizeof(failure);
            if (pollFor(socket.get(), POLLOUT, deadline) <= 0 ||
                ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0 ||
                failure != 0)
                return false;
            break;
        }
        // A full backlog: the instance is busy, not gone.
        if (code != EAGAIN || deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
    // The folder is private, so this holds unless it was tampered with; a
    // command is never handed to a process of another user.
    if (!peerIsCurrentUser(socket.get()))
        return false;
    closeConnection();
    connection = socket.release();
    return true;
}

SingleInstance::Claim SingleInstance::claim(int timeoutMs) {
    lock = std::make_unique<QLockFile>(lockFilePath());
    // Held for the whole life of the process, so age says nothing; a lock
    // whose process is gone is still recognised as stale by its owner's pid.
    lock->setStaleLockTime(0);

    const QDeadlineTimer deadline(timeoutMs);
    QElapsedTimer unreadable;
    for (;;) {
        if (lock->tryLock(0))
            return Claim::primary;
        if (lock->error() != QLockFile::LockFailedError) {
            error = QStringLiteral("cannot create the lock file %1").arg(lockFilePath());
            return Claim::failed;
        }
        if (connectToRunning())
            return Claim::secondary;

        // Nobody answers. A running instance holds a file lock on the lock
        // file for its whole life, and removeStaleLockFile() refuses to act
        // while it does; so removing is safe for a lock whose owner is known.
        // An unreadable lock (a crash while it was written) gets a moment's
        // grace, since a starting instance writes its details just after
        // creating the file.
        qint64 pid = 0;
        if (lock->getLockInfo(&pid, nullptr, nullptr)) {
            unreadable.invalidate();
            // No instance can listen on a path that does not fit: say so
            // rather than wait for an answer that cannot come.
            if (!lock->removeStaleLockFile() && !socketAddress(socketPath(), &error))
                return Claim::failed;
        } else if (!unreadable.isValid()) {
            unreadable.start();
        } else if (unreadable.elapsed() > 500) {
            lock->removeStaleLockFile();
            unreadable.invalidate();
        }

        if (deadline.hasExpired()) {
            error =
                pid > 0
                    ? QStringLiteral("Nuvrel is running (process %1) but does not answer").arg(pid)
                    : QStringLiteral("the lock file %1 is in use").arg(lockFilePath());
            return Claim::failed;
        }
        QThread::msleep(50);
    }
}

bool SingleInstance::listen() {
    close();
    const QString path = socketPath();
    const auto address = socketAddress(path, &error);
    if (!address)
        return false;
    auto fail = [&](const QString& what, int code) {
        error = QStringLiteral("%1 %2: %3").arg(what, path, systemError(code));
        return false;
    };
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0)
        return fail(QStringLiteral("cannot create the socket"), errno);
    // Linux gives the socket file the mode of the socket itself, so it is
    // never reachable by others, not even for a moment after bind().
    ::fchmod(socket.get(), S_IRUSR | S_IWUSR);
    // A socket file left by a crash: we hold the lock, so it is nobody's.
    const QByteArray native = QFile::encodeName(path);
    if (::unlink(native.constData()) != 0 && errno != ENOENT)
        return fail(QStringLiteral("cannot remove the old socket"), errno);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
        return fail(QStringLiteral("cannot create the socket"), errno);
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0 ||
        ((info.st_mode & 077) != 0 && ::chmod(native.constData(), S_IRUSR | S_IWUSR) != 0)) {
        const int code = errno;
        ::unlink(native.constData());
        return fail(QStringLiteral("cannot restrict the socket"), code);
    }
    if (::listen(socket.get(), SOMAXCONN) != 0) {
        const int code = errno;
        ::unlink(native.constData());
        return fail(QStringLiteral("cannot listen on"), code);
    }
    listener = socket.release();
    listenerNotifier = std::make_unique<QSocketNotifier>(listener, QSocketNotifier::Read);
    connect(listenerNotifier.get(), &QSocketNotifier::activated, this, &SingleInstance::accept);
    connections = std::make_unique<QObject>();
    return true;
}

void SingleInstance::close() {
    if (listener < 0)
        return;
    listenerNotifier.reset();
    ::close(listener);
    listener = -1;
    // Nobody listens any more: the next start must not find the file.
    ::unlink(QFile::encodeName(socketPath()).constData());
    // Commands half-way in are not run by an instance that is going.
    connections.reset();
}

void SingleInstance::accept() {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int code = errno;
            if (code == EINTR || code == ECONNABORTED)
                continue;
            if (code != EAGAIN && code != EWOULDBLOCK) {
                // Out of descriptors or memory: the connection waits in the
                // backlog; try again shortly instead of being woken at once.
                listenerNotifier->setEnabled(false);
                QTimer::singleShot(
                    acceptPauseMs, listenerNotifier.get(),
                    [notifier = listenerNotifier.get()] { notifier->setEnabled(true); });
            }
            return;
        }
        if (!peerIsCurrentUser(fd)) {
            logLine(QStringLiteral("Refused a remote command from another user"));
            ::close(fd);
            continue;
        }
        dropOldestBeyond(maxPendingConnections - 1);
        new CommandConnection(fd, this, connections.get());
    }
}

void SingleInstance::dropOldestBeyond(int kept) {
    // Children come in the order they were made; those already dropped wait
    // only for their deletion and hold no descriptor.
    QList<CommandConnection*> open;
    for (QObject* child : connections->children()) {
        auto* connection = static_cast<CommandConnection*>(child);
        if (connection->isOpen())
            open.append(connection);
    }
    for (qsizetype i = 0; i + kept < open.size(); ++i)
        open.at(i)->drop();
}

bool SingleInstance::send(const QString& word, int timeoutMs) {
    if (connection < 0)
        return false;
    const QDeadlineTimer deadline(timeoutMs);
    auto done = [this](bool ok) {
        closeConnection();
        return ok;
    };

    const QByteArray request = word.toUtf8() + '\n';
    qsizetype sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(connection, request.constData() + sent,
                                 size_t(request.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !deadline.hasExpired() &&
            pollFor(connection, POLLOUT, deadline) > 0)
            continue;
        return done(false);
    }

    QByteArray reply;
    while (!reply.contains('\n') && reply.size() <= maxLineLength) {
        char chunk[maxLineLength + 1];
        const ssize_t n = ::read(connection, chunk, sizeof(chunk));
        if (n > 0) {
            reply.append(chunk, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !deadline.hasExpired() &&
            pollFor(connection, POLLIN, deadline) > 0)
            continue;
        break; // closed, failed or out of time
    }
    const qsizetype end = reply.indexOf('\n');
    return done(end >= 0 && reply.left(end).trimmed() == "ok");
}

} // namespace nuvrel
