#include "app/single_instance.h"

#include "core/log.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvrel {

namespace {

const QString pingWord = QStringLiteral("ping");
constexpr qint64 maxLineLength = 64;
constexpr int connectionLifetimeMs = 5000;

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
        return fail(
            QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    if (!S_ISDIR(info.st_mode))
        return fail(QStringLiteral("%1 is not a folder").arg(path));
    if (info.st_uid != ::geteuid())
        return fail(QStringLiteral("%1 belongs to another user").arg(path));
    if ((info.st_mode & 077) != 0)
        return fail(QStringLiteral("%1 is open to other users").arg(path));
    return true;
}

RuntimeDirectory runtimeDirectory() {
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty() && isPrivateDirectory(xdg))
        return {xdg, {}};

    const QString fallback = QStringLiteral("/tmp/nuvrel-%1").arg(::geteuid());
    if (::mkdir(QFile::encodeName(fallback).constData(), 0700) != 0 && errno != EEXIST)
        return {{},
                QStringLiteral("cannot create %1: %2")
                    .arg(fallback, QString::fromLocal8Bit(std::strerror(errno)))};
    QString why;
    if (!isPrivateDirectory(fallback, &why))
        return {{}, why};
    return {fallback, {}};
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
    connection.reset();
    lock.reset(); // removes the lock file if held
}

QString SingleInstance::lockFilePath() const {
    return directory + QStringLiteral("/nuvrel.lock");
}
QString SingleInstance::socketPath() const {
    return directory + QStringLiteral("/nuvrel.socket");
}

bool SingleInstance::connectToRunning() {
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(socketPath());
    if (!socket->waitForConnected(250))
        return false;
    // The folder is private, so this holds unless it was tampered with; a
    // command is never handed to a process of another user.
    if (!peerIsCurrentUser(socket->socketDescriptor()))
        return false;
    connection = std::move(socket);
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
            lock->removeStaleLockFile();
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
    server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket file left by a crash: we hold the lock, so it is nobody's.
    QLocalServer::removeServer(socketPath());
    if (!server->listen(socketPath())) {
        error = server->errorString();
        server.reset();
        return false;
    }
    connect(server.get(), &QLocalServer::newConnection, this, &SingleInstance::accept);
    return true;
}

void SingleInstance::close() {
    if (!server)
        return;
    server->close();
    server.reset();
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server->nextPendingConnection()) {
        if (!peerIsCurrentUser(socket->socketDescriptor())) {
            logLine(QStringLiteral("Refused a remote command from another user"));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A client that connects and says nothing does not stay forever.
        QTimer::singleShot(connectionLifetimeMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > maxLineLength)
                    socket->abort();
                return;
            }
            const QString word = QString::fromUtf8(socket->readLine(maxLineLength + 1)).trimmed();
            const auto command = remoteCommandFromName(word);
            socket->write(command || word == pingWord ? "ok\n" : "unknown\n");
            socket->flush();
            socket->disconnectFromServer();
            if (command)
                Q_EMIT commandReceived(*command);
        });
    }
}

bool SingleInstance::send(const QString& word, int timeoutMs) {
    if (!connection)
        return false;
    const QDeadlineTimer deadline(timeoutMs);
    connection->write(word.toUtf8() + '\n');
    while (connection->bytesToWrite() > 0) {
        if (deadline.hasExpired() ||
            !connection->waitForBytesWritten(static_cast<int>(deadline.remainingTime())))
            return false;
    }
    while (!connection->canReadLine()) {
        if (deadline.hasExpired() ||
            !connection->waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            break;
    }
    const QByteArray reply =
        connection->canReadLine() ? connection->readLine().trimmed() : QByteArray();
    connection->disconnectFromServer();
    connection.reset();
    return reply == "ok";
}

} // namespace nuvrel
