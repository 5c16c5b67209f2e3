#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QLockFile;
class QSocketNotifier;

namespace nuvrel {

// What another `nuvrel` start asks the running instance to do.
enum class RemoteCommand {
    process,
    toggleAutoMode,
    switchLanguage,
    settings,
    quit,
    cancel,
    restoreClipboard,
    ask,
};

// The command's word on the wire and after the two dashes on the command line
// ("toggle-auto-mode").
QString remoteCommandName(RemoteCommand command);
std::optional<RemoteCommand> remoteCommandFromName(const QString& name);

// The per-user folder for the lock and the socket: $XDG_RUNTIME_DIR when it
// is a private folder of this user, else /tmp/nuvrel-<uid>, created with mode
// 0700. A folder that exists but is not private (another owner, a symbolic
// link, access for others) is never used: whoever controls it could answer in
// Nuvrel's name. When /tmp/nuvrel-<uid> is such a folder (anyone can make it
// first), $XDG_CACHE_HOME/nuvrel serves instead, and failing that a fresh
// folder from mkdtemp, each private to this user.
struct RuntimeDirectory {
    QString path;  // empty on failure
    QString error; // why, on failure
    // Why the usual folder was passed over, for the log; empty when it was not.
    QString note;
};
// Where runtimeDirectory() looks; tests give folders of their own.
struct RuntimePlaces {
    QString runtimeDir;                             // $XDG_RUNTIME_DIR, may be empty
    QString temporaryRoot = QStringLiteral("/tmp"); // for nuvrel-<uid> and mkdtemp
    QString cacheHome;                              // $XDG_CACHE_HOME or ~/.cache
    static RuntimePlaces fromEnvironment();
};
RuntimeDirectory runtimeDirectory(const RuntimePlaces& places = RuntimePlaces::fromEnvironment());
bool isPrivateDirectory(const QString& path, QString* why = nullptr);

// True when the process at the other end of a local socket runs as this
// user (SO_PEERCRED), so a connection from anyone else is never acted on.
bool peerIsCurrentUser(qintptr socketDescriptor);

// One Nuvrel per user. The first start holds a lock file and listens on a
// local socket next to it; later starts find the socket and hand their
// command over. A lock left by a crashed instance never blocks a start.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(const QString& directory, QObject* parent = nullptr);
    ~SingleInstance() override;

    enum class Claim {
        primary,   // no other instance: this one holds the lock
        secondary, // another instance runs and is connected to
        failed,    // see errorString()
    };
    // Takes the lock, or connects to the instance that holds it. An instance
    // that is still starting is waited for, up to `timeoutMs`.
    Claim claim(int timeoutMs = 10000);

    // Primary: starts accepting commands (from this user only).
    bool listen();
    // Primary: stops accepting; the lock stays until destruction.
    void close();

    // Secondary: sends a command word ("ping" for none) and waits for the
    // running instance to take it. False when it did not.
    bool send(const QString& word, int timeoutMs = 5000);

    QString errorString() const { return error; }
    QString lockFilePath() const;
    QString socketPath() const;

Q_SIGNALS:
    // Emitted once the command was acknowledged to the sender.
    void commandReceived(nuvrel::RemoteCommand command);

private:
    bool connectToRunning();
    void accept();
    void dropOldestBeyond(int kept);
    void closeConnection();

    QString directory;
    QString error;
    std::unique_ptr<QLockFile> lock;
    // Primary: the listening socket, and the parent of the connections it
    // accepted that have not been answered yet.
    int listener = -1;
    std::unique_ptr<QSocketNotifier> listenerNotifier;
    std::unique_ptr<QObject> connections;
    // Secondary: the connection to the running instance.
    int connection = -1;
};

} // namespace nuvrel
