#pragma once

#include "app/single_instance.h"

#include <QByteArray>
#include <QList>
#include <QMetaObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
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
// chose is kept, and without an X display the native platform stays; an X
// display that cannot be reached falls back to it.
std::optional<QByteArray> platformOverride(const QProcessEnvironment& environment);

// Which clipboard to use: X11 (Qt's own), Wayland's data-control protocol,
// or data-control where the compositor offers it (a Wayland session), else
// X11. NUVREL_CLIPBOARD=wayland or x11 decides instead.
enum class ClipboardRequest { x11, wayland, waylandWhereOffered };
ClipboardRequest clipboardRequest(const QProcessEnvironment& environment);

// Whether Qt's clipboard may miss what the user copies: through XWayland on
// a compositor that passes copies over only while an X11 window is active
// (KDE Plasma, wlroots). GNOME's passes them over whatever has focus.
bool x11ClipboardMayMissCopies(const QProcessEnvironment& environment);

// Where global shortcuts come from: X key grabs; on a Wayland session the
// desktop portal once it says that it offers GlobalShortcuts, with X key
// grabs until then (they reach only XWayland windows there); or the portal
// alone. NUVREL_SHORTCUTS=portal or x11 decides instead of the session type.
enum class ShortcutBackend { x11, portalOrX11, portal };
ShortcutBackend shortcutBackend(const QProcessEnvironment& environment);

// How keys reach other windows when a selection is replaced in place: XTest
// on X11; the desktop portal's RemoteDesktop on a Wayland session, where
// XTest reaches only XWayland windows (and where the portal offers no
// keyboard, none). NUVREL_KEYS=x11 or portal decides instead.
enum class KeyBackend { x11, portal };
KeyBackend keyBackend(const QProcessEnvironment& environment);

// True for the commands that act on a running Nuvrel's state ("--quit",
// "--cancel", "--restore-clipboard"): with none running they start nothing.
bool needsRunningInstance(RemoteCommand command);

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
    // Commands from `instance` are taken from the start: the delegate's own
    // construction may wait for the keyring, and commands that come then
    // are kept for after launch.
    explicit NuvrelApp(nuvrel::SingleInstance* instance = nullptr);
    ~NuvrelApp();
    NuvrelApp(const NuvrelApp&) = delete;
    NuvrelApp& operator=(const NuvrelApp&) = delete;

    AppDelegate& appDelegate() { return *delegate; }

    // A remote command: performed from the event loop once launched, kept
    // in order until then. `quit` is performed at once, launched or not.
    void receive(nuvrel::RemoteCommand command);
    // Finishes launching, then performs `first` and the commands that came
    // meanwhile, in order. False when a quit came first: the event loop
    // must then not be entered.
    bool launch(std::optional<nuvrel::RemoteCommand> first);

    // The whole program: command line, single instance, event loop.
    static int main(int argc, char** argv);

private:
    void schedule(nuvrel::RemoteCommand command);
    bool ending() const;

    struct Backends;
    std::unique_ptr<Backends> backends;
    std::unique_ptr<AppDelegate> delegate;
    QList<nuvrel::RemoteCommand> early;
    bool launched = false;
    QMetaObject::Connection commands;
};
