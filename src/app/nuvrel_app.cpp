/*
 * Turns the command line and environment into a running tray program, or into one short exchange
 * with the instance already running. The free functions are pure choices from arguments or
 * environment variables. Backends turns those choices into concrete clipboard, shortcut and key
 * objects, and NuvrelApp ties one AppDelegate to them. NuvrelApp::main sets the order: parse,
 * claim the single instance, fix the Qt platform, open the display, listen, launch, run the event
 * loop. Remote commands enter through receive(), wait in a list until launch() is done, and then
 * run from the main queue.
 */
#include "app/nuvrel_app.h"

#include "core/log.h"
#include "platform/linux/canberra_sound_player.h"
#include "platform/linux/clipboard_pasteboard.h"
#include "platform/linux/dbus_notification_center.h"
#include "platform/linux/portal_key_sender.h"
#include "platform/linux/portal_or_fallback_shortcuts.h"
#include "platform/linux/portal_shortcut_registry.h"
#include "platform/linux/qsettings_preferences.h"
#include "platform/linux/qt_application_object.h"
#include "platform/linux/qt_main_queue.h"
#include "platform/linux/secret_service_store.h"
#include "platform/linux/tray_status_item.h"
#include "platform/linux/wayland_pasteboard.h"
#include "platform/linux/xcb_shortcut_registry.h"
#include "platform/linux/xdg_autostart.h"
#include "platform/linux/xtest_key_sender.h"
#include "shell/app_delegate.h"
#include "widgets/dialog_alerts.h"

#include <QApplication>
#include <QDBusConnection>
#include <QFileInfo>
#include <QIcon>
#include <QPointer>
#include <QTextStream>
#include <QTimer>

#include <malloc.h>
#include <memory>
#include <utility>

namespace nuvrel {

// Two passes: the first looks only for help and version, so they win over any mistake elsewhere on
// the line. For example "--bogus --help" shows the help, while "--bogus" alone is invalid. The
// second pass stops at the first argument it cannot take.
CommandLine parseCommandLine(const QStringList& arguments) {
    CommandLine line;
    for (const QString& argument : arguments) {
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            line.mode = CommandLine::Mode::help;
            return line;
        }
        if (argument == QLatin1String("-v") || argument == QLatin1String("--version")) {
            line.mode = CommandLine::Mode::version;
            return line;
        }
    }
    for (const QString& argument : arguments) {
        // Only a "--" prefix leads to a name lookup. So "process" is reported as an unexpected
        // argument, "-process" as an unknown option, and a bare "--" looks up an empty name,
        // matches nothing and is an unknown option too.
        const auto command = argument.startsWith(QLatin1String("--"))
                                 ? remoteCommandFromName(argument.mid(2))
                                 : std::nullopt;
        if (!command) {
            line.mode = CommandLine::Mode::invalid;
            line.error = argument.startsWith(QLatin1Char('-'))
                             ? QStringLiteral("unknown option '%1'").arg(argument)
                             : QStringLiteral("unexpected argument '%1'").arg(argument);
            return line;
        }
        // The same command given twice is accepted as one; only two different ones clash, such as
        // "--process --ask".
        if (line.command && *line.command != *command) {
            line.mode = CommandLine::Mode::invalid;
            line.error = QStringLiteral("give one command at a time");
            return line;
        }
        line.command = command;
    }
    return line;
}

// This text is written by hand and nothing ties it to the name table the parser looks up, so a new
// command needs its own line here.
QString usageText() {
    return QStringLiteral(
        "Usage: nuvrel [COMMAND]\n"
        "Rewrites the clipboard text with a language model, from the system tray.\n"
        "\n"
        "Without a command, starts Nuvrel (or says that it is already running).\n"
        "A command goes to the running Nuvrel, which is started first if needed:\n"
        "  --process            process the clipboard text (with \"Replace the\n"
        "                       Selection\" on: the selection, replaced in place)\n"
        "  --toggle-auto-mode   switch clipboard auto mode on or off\n"
        "  --switch-language    move to the next language of the language cycle\n"
        "  --settings           open the settings window\n"
        "  --ask                open the review window to ask for a change\n"
        "These need a running Nuvrel:\n"
        "  --cancel             cancel the request that is running\n"
        "  --restore-clipboard  put back the text the last answer replaced\n"
        "  --quit               quit the running Nuvrel\n"
        "\n"
        "Global shortcuts on Wayland go through the desktop portal, where the\n"
        "desktop offers it (KDE Plasma, GNOME 48 and later, Hyprland): the desktop\n"
        "asks once and keeps the keys in its own settings. Elsewhere on Wayland\n"
        "(older GNOME), bind the commands above to keys in your desktop's keyboard\n"
        "settings. NUVREL_SHORTCUTS=portal or NUVREL_SHORTCUTS=x11 picks one way.\n"
        "\n"
        "With \"Replace the Selection\" on, the shortcuts and --process take the\n"
        "text selected in the focused window, and paste the answer over it; your\n"
        "clipboard is put back. Terminals get Ctrl+Shift+V, never Ctrl+C. Keys are\n"
        "sent with XTest on X11, and through the desktop portal on Wayland, where\n"
        "the desktop asks once for permission; terminals cannot be told apart\n"
        "there. NUVREL_KEYS=portal or NUVREL_KEYS=x11 picks one way.\n"
        "--ask, and with \"Review Answers\" on the shortcuts and --process, take the\n"
        "selection before the review window opens, whose Replace pastes the answer\n"
        "over it.\n"
        "\n"
        "Options:\n"
        "  -h, --help           show this help\n"
        "  -v, --version        show the version\n");
}

std::optional<QByteArray> platformOverride(const QProcessEnvironment& environment) {
    // value() gives an empty string for an unset variable, so unset and set-to-empty count the
    // same here and in the checks below.
    if (!environment.value(QStringLiteral("QT_QPA_PLATFORM")).isEmpty())
        return std::nullopt;
    // Both signs of Wayland are required here, while shortcutBackend() and keyBackend() are
    // content with either one.
    if (environment.value(QStringLiteral("XDG_SESSION_TYPE")) != QLatin1String("wayland") ||
        environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty())
        return std::nullopt;
    if (environment.value(QStringLiteral("DISPLAY")).isEmpty())
        return std::nullopt; // no XWayland to run on
    // Qt tries them in order: XWayland, else the native platform.
    return QByteArrayLiteral("xcb;wayland");
}

ClipboardRequest clipboardRequest(const QProcessEnvironment& environment) {
    const QString forced = environment.value(QStringLiteral("NUVREL_CLIPBOARD"));
    if (forced == QLatin1String("wayland"))
        return ClipboardRequest::wayland;
    // Any other value, a misspelt one included, is not an error: the session decides as if nothing
    // had been forced.
    if (forced == QLatin1String("x11"))
        return ClipboardRequest::x11;
    if (environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty())
        return ClipboardRequest::x11;
    return ClipboardRequest::waylandWhereOffered;
}

bool x11ClipboardMayMissCopies(const QProcessEnvironment& environment) {
    if (environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty())
        return false;
    // The variable is a colon-separated list: "ubuntu:GNOME" splits into two names and gives
    // false, "KDE" gives true. When it is unset, the list holds one empty name, so an unknown
    // desktop counts as one that may miss copies.
    const QStringList desktops =
        environment.value(QStringLiteral("XDG_CURRENT_DESKTOP")).split(QLatin1Char(':'));
    return !desktops.contains(QStringLiteral("GNOME"), Qt::CaseInsensitive);
}

ShortcutBackend shortcutBackend(const QProcessEnvironment& environment) {
    const QString forced = environment.value(QStringLiteral("NUVREL_SHORTCUTS"));
    if (forced == QLatin1String("portal"))
        return ShortcutBackend::portal;
    if (forced == QLatin1String("x11"))
        return ShortcutBackend::x11;
    // Either variable is enough, so a start from an environment that carries only one of them
    // still counts as Wayland.
    const bool wayland =
        environment.value(QStringLiteral("XDG_SESSION_TYPE")) == QLatin1String("wayland") ||
        !environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty();
    return wayland ? ShortcutBackend::portalOrX11 : ShortcutBackend::x11;
}

KeyBackend keyBackend(const QProcessEnvironment& environment) {
    const QString forced = environment.value(QStringLiteral("NUVREL_KEYS"));
    if (forced == QLatin1String("x11"))
        return KeyBackend::x11;
    if (forced == QLatin1String("portal"))
        return KeyBackend::portal;
    // The same test as in shortcutBackend(), but with no mixed result: on Wayland the keys go
    // through the portal alone, with no X11 sender behind it.
    const bool wayland =
        environment.value(QStringLiteral("XDG_SESSION_TYPE")) == QLatin1String("wayland") ||
        !environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty();
    return wayland ? KeyBackend::portal : KeyBackend::x11;
}

// main() asks this only after it has won the claim, that is, when it knows that no other instance
// is running. A command missing from this list starts the program instead.
bool needsRunningInstance(RemoteCommand command) {
    return command == RemoteCommand::quit || command == RemoteCommand::cancel ||
           command == RemoteCommand::restoreClipboard;
}

void useIconsBeside(const QString& programDirectory) {
    const QString icons = programDirectory + QStringLiteral("/icons");
    // This one file stands for the whole folder: without it the search path stays untouched.
    if (!QFileInfo::exists(icons + QStringLiteral("/hicolor/symbolic/apps/nuvrel-symbolic.svg")))
        return;
    QStringList paths = QIcon::themeSearchPaths();
    // The check keeps a second call from adding the folder twice.
    if (!paths.contains(icons))
        QIcon::setThemeSearchPaths(paths << icons);
}

void performRemoteCommand(AppDelegate& delegate, RemoteCommand command) {
    // There is no default label, so a compiler that warns about switches can point at a command
    // added to the enum without a case here.
    switch (command) {
    case RemoteCommand::process:
        delegate.processSelection();
        return;
    case RemoteCommand::toggleAutoMode:
        delegate.toggleAutoMode();
        return;
    case RemoteCommand::switchLanguage:
        delegate.cycleLanguage();
        return;
    case RemoteCommand::settings:
        delegate.showSettingsWindow();
        return;
    case RemoteCommand::quit:
        delegate.terminate();
        return;
    case RemoteCommand::cancel:
        delegate.cancelRequest();
        return;
    case RemoteCommand::restoreClipboard:
        delegate.restorePreviousClipboard();
        return;
    case RemoteCommand::ask:
        delegate.askNuvrel();
        return;
    }
}

} // namespace nuvrel

namespace {

// When a start's own work is over: the icon theme looked up, the tray
// answered, the first menu built.
constexpr int startupSettledMs = 3000;
// Covers both the ping and real commands. It is long because the answer comes from the other
// instance's event loop, which may not turn until its start is over.
constexpr int commandAnswerTimeoutMs = 20000;
} // namespace

// Members are built in the order they are declared, and three of them are references bound by
// functions that fill and read members above them. Moving a member can therefore make such a
// function use something not yet built. Destruction runs the other way, so each object goes before
// those it was given.
struct NuvrelApp::Backends {
    QSettingsPreferences preferences{QSettingsPreferences::defaultPath()};
    SecretServiceStore credentials;
    TrayStatusItem statusItem;
    // Both pointers must stay above the reference: makePasteboard() fills one of them while the
    // reference is being initialised. Declared below it, they would be initialised to null
    // afterwards.
    std::unique_ptr<WaylandPasteboard> waylandPasteboard;
    std::unique_ptr<ClipboardPasteboard> qtPasteboard;
    Pasteboard& pasteboard = makePasteboard();
    DialogAlerts alerts;
    DBusNotificationCenter notifications;
    CanberraSoundPlayer sounds;
    // Which of these three are set depends on the backend: X11 alone sets only x11Shortcuts, the
    // portal alone leaves only x11Shortcuts null, and the mixed choice sets all three. The
    // constructor below takes a null chosenShortcuts to mean that no portal is involved.
    std::unique_ptr<PortalShortcutRegistry> portalShortcuts;
    std::unique_ptr<XcbShortcutRegistry> x11Shortcuts;
    std::unique_ptr<PortalOrFallbackShortcuts> chosenShortcuts;
    ShortcutRegistry& shortcuts = makeShortcuts();
    QtMainQueue mainQueue;
    QtApplicationObject application;
    XdgAutostart loginItem;
    std::unique_ptr<XTestKeySender> x11Keys;
    std::unique_ptr<PortalKeySender> portalKeys;
    // Last of the references, because makeKeySender() reads both credentials and portalShortcuts.
    KeySender& keys = makeKeySender();

    KeySender& makeKeySender() {
        if (nuvrel::keyBackend(QProcessEnvironment::systemEnvironment()) ==
            nuvrel::KeyBackend::x11) {
            x11Keys = std::make_unique<XTestKeySender>();
            return *x11Keys;
        }
        // A connection of its own: the portal names a session after the
        // connection and its token, and the shortcuts' session on the shared
        // connection has the same token.
        portalKeys = std::make_unique<PortalKeySender>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                          QStringLiteral("nuvrel-keys")),
            &credentials);
        // Null when the shortcuts are plain X key grabs, for instance with NUVREL_SHORTCUTS=x11 on
        // Wayland; the sender then gets no way to ask about held keys. The raw pointer stays valid
        // because portalKeys is declared after the registry and so destroyed before it.
        if (portalShortcuts) {
            PortalShortcutRegistry* registry = portalShortcuts.get();
            portalKeys->setShortcutHeld([registry] { return registry->anyShortcutHeld(); });
        }
        return *portalKeys;
    }

    // Said once in the log: which clipboard, and why.
    Pasteboard& makePasteboard() {
        const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const nuvrel::ClipboardRequest request = nuvrel::clipboardRequest(environment);
        const QString forced = QStringLiteral(", as NUVREL_CLIPBOARD=") +
                               environment.value(QStringLiteral("NUVREL_CLIPBOARD"));
        // Filled at this point only when X11 was requested from the outset. For the other two
        // requests the reason is known only once the Wayland connection has failed, and is set
        // below.
        QString why = request == nuvrel::ClipboardRequest::x11
                          ? (environment.value(QStringLiteral("NUVREL_CLIPBOARD")).isEmpty()
                                 ? QStringLiteral(", as the session is not Wayland")
                                 : forced)
                          : QString();
        if (request != nuvrel::ClipboardRequest::x11) {
            QString whyNot;
            // Even a forced "wayland" is only a first attempt: on failure the function goes on to
            // Qt's clipboard and logs whyNot as the reason, so there is a pasteboard in every
            // case.
            waylandPasteboard = WaylandPasteboard::connectTo({}, &whyNot);
            if (waylandPasteboard) {
                nuvrel::logLine(
                    QStringLiteral("Clipboard: Wayland data-control (%1 version %2)%3")
                        .arg(waylandPasteboard->protocolName())
                        .arg(waylandPasteboard->protocolVersion())
                        .arg(request == nuvrel::ClipboardRequest::wayland ? forced : QString()));
                return *waylandPasteboard;
            }
            why = QStringLiteral(", as ") + whyNot;
        }
        qtPasteboard = std::make_unique<ClipboardPasteboard>();
        // The platform Qt really opened counts here, not the one asked for: "xcb;wayland" may have
        // ended up on the native platform, where the limits of XWayland do not apply.
        if (QGuiApplication::platformName() == QLatin1String("xcb"))
            qtPasteboard->setMayMissCopies(nuvrel::x11ClipboardMayMissCopies(environment));
        nuvrel::logLine(QStringLiteral("Clipboard: Qt's clipboard on %1%2")
                            .arg(QGuiApplication::platformName(), why));
        return *qtPasteboard;
    }

    ShortcutRegistry& makeShortcuts() {
        const auto backend = nuvrel::shortcutBackend(QProcessEnvironment::systemEnvironment());
        if (backend != nuvrel::ShortcutBackend::portal)
            x11Shortcuts = std::make_unique<XcbShortcutRegistry>(preferences);
        if (backend == nuvrel::ShortcutBackend::x11)
            return *x11Shortcuts;
        portalShortcuts =
            std::make_unique<PortalShortcutRegistry>(preferences, QDBusConnection::sessionBus());
        // With the portal forced, x11Shortcuts was never made, so the fallback passed here is
        // null.
        chosenShortcuts =
            std::make_unique<PortalOrFallbackShortcuts>(*portalShortcuts, x11Shortcuts.get());
        return *chosenShortcuts;
    }

    Desktop desktop() {
        // These are matched by position, so the order must follow that of Desktop's own members.
        return Desktop{preferences, credentials, statusItem, pasteboard,  alerts,    notifications,
                       sounds,      shortcuts,   mainQueue,  application, loginItem, keys};
    }
};

// The order matters: backends first, then the command connection, then the delegate. If events are
// handled while the delegate is being built, commands can already arrive, and receive() then finds
// the delegate pointer still null.
NuvrelApp::NuvrelApp(nuvrel::SingleInstance* instance) : backends(std::make_unique<Backends>()) {
    // Lets the credential store ask whether a quit has been requested, which can happen while the
    // delegate's construction is still waiting for it.
    backends->credentials.setEndingCheck(
        [app = &backends->application] { return app->terminationRequested(); });
    // This connection has no context object, so Qt does not end it together with this NuvrelApp;
    // the handle is kept for the destructor to do so. Without an instance the handle stays empty.
    if (instance)
        commands = QObject::connect(instance, &nuvrel::SingleInstance::commandReceived,
                                    [this](nuvrel::RemoteCommand command) { receive(command); });
    delegate = std::make_unique<AppDelegate>(backends->desktop());
    {
        // A desktop that asks before Nuvrel may type asks once replacing is
        // switched on (at the start, or later), and the switch's help follows
        // its answer. Only a switch turned on asks again after a refusal.
        QPointer<AppDelegate> weak(delegate.get());
        KeySender* keys = &backends->keys;
        // Shared, because the connection below stores a copy of the lambda and the direct call
        // uses another; both must see the same last state.
        auto wasOn = std::make_shared<bool>(false);
        // Only a change from off to on calls prepare(). With the switch going off, on, on, off,
        // on, it is called twice, though the signal also comes for other reasons, such as the
        // availability handler below.
        const auto follow = [weak, keys, wasOn] {
            const bool on = weak && weak->replaceSelection();
            if (on && !*wasOn)
                keys->prepare();
            *wasOn = on;
        };
        QObject::connect(delegate.get(), &AppDelegate::switchSettingChanged, delegate.get(),
                         follow);
        keys->setAvailabilityHandler([weak] {
            if (weak)
                Q_EMIT weak->switchSettingChanged();
        });
        // Covers a start with the switch already on, for which no change signal would come. It
        // runs after the handler is set, so an answer to prepare() finds it in place.
        follow();
    }
    if (backends->chosenShortcuts) {
        QPointer<AppDelegate> weak(delegate.get());
        MainQueue* queue = &backends->mainQueue;
        backends->chosenShortcuts->setProblemNotifier(
            [weak, queue](const QString& title, const QString& body) {
                // The notice is put on the main queue rather than shown inside the registry's
                // call. The delegate may be gone by the time it runs, hence the check inside.
                queue->async([weak, title, body] {
                    if (weak)
                        weak->showNotification(title, body);
                });
            });
    }
}

// The delegate goes first: it refers to the backends.
NuvrelApp::~NuvrelApp() {
    // The connected lambda holds a bare this, and the instance in main() outlives this object, so
    // a later signal would reach a destroyed NuvrelApp.
    QObject::disconnect(commands);
    delegate.reset();
}

bool NuvrelApp::ending() const {
    return backends->application.terminationRequested();
}

void NuvrelApp::receive(nuvrel::RemoteCommand command) {
    if (command == nuvrel::RemoteCommand::quit) {
        // The pointer is null until the delegate's constructor has returned. A quit in that time
        // goes straight to the application object, and launch() sees it through ending().
        if (delegate)
            delegate->terminate();
        else
            backends->application.terminate();
        return;
    }
    // The delegate may exist here but has not finished launching, so the command waits its turn in
    // early.
    if (!launched) {
        early.append(command);
        return;
    }
    schedule(command);
}

void NuvrelApp::schedule(nuvrel::RemoteCommand command) {
    // Never inside the socket's own signal: an action may open a dialog.
    QPointer<AppDelegate> weak(delegate.get());
    // Needs a delegate, which launch() and receive() ensure by calling this only once launching is
    // done. Commands queued but not yet run when the delegate goes are dropped by the check.
    delegate->desktop.mainQueue.async([weak, command] {
        if (weak)
            nuvrel::performRemoteCommand(*weak, command);
    });
}

bool NuvrelApp::launch(std::optional<nuvrel::RemoteCommand> first) {
    // A quit may have come while the constructor ran; the delegate is then never told to finish
    // launching.
    if (ending())
        return false;
    delegate->applicationDidFinishLaunching();
    // Set before anything is scheduled: from here on receive() schedules directly and adds nothing
    // more to early.
    launched = true;
    // This start's own command goes ahead of those that other starts sent in the meantime.
    if (first)
        schedule(*first);
    for (const nuvrel::RemoteCommand command : std::exchange(early, {}))
        schedule(command);
    // Asked again because a quit can also come during applicationDidFinishLaunching(). The
    // commands scheduled above then do not run, as the caller does not enter the event loop.
    return !ending();
}

// Returns 0 for success, for help and version and for a command handed over, 2 for a wrong command
// line, and 1 when the start or the handing over fails.
int NuvrelApp::main(int argc, char** argv) {
    using namespace nuvrel;

    QStringList arguments;
    // The raw arguments are parsed before Qt sees them, so Qt's own options are refused:
    // "-platform" ends as an unknown option.
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine line = parseCommandLine(arguments);
    QTextStream out(stdout);
    QTextStream err(stderr);
    switch (line.mode) {
    case CommandLine::Mode::help:
        out << usageText();
        return 0;
    case CommandLine::Mode::version:
        out << "nuvrel " << NUVREL_VERSION << '\n';
        return 0;
    case CommandLine::Mode::invalid:
        err << "nuvrel: " << line.error << "\nTry 'nuvrel --help' for more information.\n";
        return 2;
    case CommandLine::Mode::run:
        break;
    }

    QCoreApplication::setApplicationName(QStringLiteral("nuvrel"));
    QCoreApplication::setApplicationVersion(QStringLiteral(NUVREL_VERSION));

    // Settled before any display is opened: a start that only hands over a
    // command needs none.
    const RuntimeDirectory runtime = runtimeDirectory();
    if (runtime.path.isEmpty()) {
        err << "nuvrel: " << runtime.error << '\n';
        return 1;
    }
    SingleInstance instance(runtime.path);
    // Winning the claim only takes the lock; the socket opens later, in listen(). As secondary,
    // claim() leaves a connection open, which the single send() below uses and closes.
    switch (instance.claim()) {
    case SingleInstance::Claim::failed:
        err << "nuvrel: " << instance.errorString() << '\n';
        return 1;
    case SingleInstance::Claim::secondary:
        if (!line.command) {
            // The result is not needed: claim() has already connected to the running instance, so
            // the message holds either way.
            instance.send(QStringLiteral("ping"), commandAnswerTimeoutMs);
            out << "Nuvrel is already running.\n";
            return 0;
        }
        // The running instance answers from its event loop, which may still
        // be busy with its own start: be patient before calling it stuck.
        if (instance.send(remoteCommandName(*line.command), commandAnswerTimeoutMs))
            return 0;
        err << "nuvrel: the running Nuvrel did not take the command\n";
        return 1;
    case SingleInstance::Claim::primary:
        break;
    }
    if (!runtime.note.isEmpty())
        logLine(QStringLiteral("Lock and command socket: ") + runtime.note);
    // These act on a running Nuvrel's state; a fresh start has none to act on.
    if (line.command && needsRunningInstance(*line.command)) {
        err << "Nuvrel is not running.\n";
        return 1;
    }

    // QApplication reads this variable when it is built, so it must be set before. The backends
    // look at the session's own variables instead: under XWayland the shortcuts and keys are still
    // chosen as for a Wayland session.
    if (const auto platform = platformOverride(QProcessEnvironment::systemEnvironment()))
        qputenv("QT_QPA_PLATFORM", *platform);

    QApplication app(argc, argv);
    // A tray program: closing a dialog or the settings window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    QGuiApplication::setDesktopFileName(QStringLiteral("nuvrel"));
    useIconsBeside(QCoreApplication::applicationDirPath());

    // Not fatal: the lock is held, and the program works from the tray without remote commands.
    // Listening starts before the slow construction below, so a command sent meanwhile waits in
    // the socket rather than failing.
    if (!instance.listen())
        logLine(QStringLiteral("Remote commands are unavailable: ") + instance.errorString());

    // Stays 0 when launch() returns false, since a quit during the start is a normal end.
    int status = 0;
    {
        // The inner block ends this object while the QApplication and the instance still exist,
        // which its destructor needs.
        NuvrelApp nuvrel(&instance);
        if (nuvrel.launch(line.command)) {
            // Start-up leaves freed memory scattered through the heap (the
            // icon theme's index, the first menus), which malloc keeps
            // resident for ever unless it lies at the very top. A resident
            // program gives it back once, when the start has settled.
            QTimer::singleShot(startupSettledMs, [] { malloc_trim(0); });
            status = QApplication::exec();
        }
        // Closed before the delegate is torn down: the socket file goes, and commands still
        // half-way in are not run.
        instance.close();
    }
    return status;
}
