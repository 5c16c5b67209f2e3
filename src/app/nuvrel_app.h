#pragma once

#include "app/single_instance.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class AppDelegate;

namespace nuvrel {

// What the command line asks for.
struct CommandLine {
    enum class Mode { run, help, version, invalid };
    Mode mode = Mode::run;
    std::optional<RemoteCommand> command; // with run: hand this to the running instance
    QString error;                        // with invalid
};

// `arguments` without the program name.
CommandLine parseCommandLine(const QStringList& arguments);
QString usageText();

// The Qt platform to force before the application starts, if any. On a
// Wayland session a native client without focus can neither read nor write
// the clipboard, which breaks auto mode and the remote commands; XWayland
// bridges the clipboard, so the program runs there. A platform the user
// chose is kept, and without an X display the native platform stays.
std::optional<QByteArray> platformOverride(const QProcessEnvironment& environment);

// A program run from its build tree keeps its tray icon in icons/ beside
// itself: that folder joins the icon theme's search path (after the system's
// folders, so the system's index of the theme stays the one read).
void useIconsBeside(const QString& programDirectory);

// Runs a remote command's action on the delegate.
void performRemoteCommand(AppDelegate& delegate, RemoteCommand command);

} // namespace nuvrel

// The program: the real desktop backends and the one delegate that works
// through them. Needs a QApplication.
class NuvrelApp {
public:
    NuvrelApp();
    ~NuvrelApp();
    NuvrelApp(const NuvrelApp&) = delete;
    NuvrelApp& operator=(const NuvrelApp&) = delete;

    AppDelegate& appDelegate() { return *delegate; }

    // The whole program: command line, single instance, event loop.
    static int main(int argc, char** argv);

private:
    struct Backends;
    std::unique_ptr<Backends> backends;
    std::unique_ptr<AppDelegate> delegate;
};
