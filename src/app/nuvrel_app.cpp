#include "app/nuvrel_app.h"

#include "core/log.h"
#include "platform/linux/canberra_sound_player.h"
#include "platform/linux/clipboard_pasteboard.h"
#include "platform/linux/dbus_notification_center.h"
#include "platform/linux/qsettings_preferences.h"
#include "platform/linux/qt_application_object.h"
#include "platform/linux/qt_main_queue.h"
#include "platform/linux/secret_service_store.h"
#include "platform/linux/tray_status_item.h"
#include "platform/linux/xcb_shortcut_registry.h"
#include "shell/app_delegate.h"
#include "widgets/dialog_alerts.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QPointer>
#include <QTextStream>

namespace nuvrel {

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
        if (line.command && *line.command != *command) {
            line.mode = CommandLine::Mode::invalid;
            line.error = QStringLiteral("give one command at a time");
            return line;
        }
        line.command = command;
    }
    return line;
}

QString usageText() {
    return QStringLiteral(
        "Usage: nuvrel [COMMAND]\n"
        "Rewrites the clipboard text with a language model, from the system tray.\n"
        "\n"
        "Without a command, starts Nuvrel (or says that it is already running).\n"
        "A command goes to the running Nuvrel, which is started first if needed:\n"
        "  --process            process the clipboard text\n"
        "  --toggle-auto-mode   switch clipboard auto mode on or off\n"
        "  --switch-language    move to the next language of the language cycle\n"
        "  --settings           open the settings window\n"
        "  --quit               quit the running Nuvrel\n"
        "\n"
        "On Wayland, bind these commands to keys in your desktop's keyboard\n"
        "settings: programs cannot grab global shortcuts there.\n"
        "\n"
        "Options:\n"
        "  -h, --help           show this help\n"
        "  -v, --version        show the version\n");
}

std::optional<QByteArray> platformOverride(const QProcessEnvironment& environment) {
    if (!environment.value(QStringLiteral("QT_QPA_PLATFORM")).isEmpty())
        return std::nullopt;
    if (environment.value(QStringLiteral("XDG_SESSION_TYPE")) != QLatin1String("wayland") ||
        environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty())
        return std::nullopt;
    if (environment.value(QStringLiteral("DISPLAY")).isEmpty())
        return std::nullopt; // no XWayland to run on
    return QByteArrayLiteral("xcb");
}

void useIconsBeside(const QString& programDirectory) {
    const QString icons = programDirectory + QStringLiteral("/icons");
    if (!QFileInfo::exists(icons + QStringLiteral("/hicolor/symbolic/apps/nuvrel-symbolic.svg")))
        return;
    QStringList paths = QIcon::themeSearchPaths();
    if (!paths.contains(icons))
        QIcon::setThemeSearchPaths(paths << icons);
}

void performRemoteCommand(AppDelegate& delegate, RemoteCommand command) {
    switch (command) {
    case RemoteCommand::process:
        delegate.processClipboardText();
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
    }
}

} // namespace nuvrel

namespace {
constexpr int commandAnswerTimeoutMs = 20000;
} // namespace

struct NuvrelApp::Backends {
    QSettingsPreferences preferences{QSettingsPreferences::defaultPath()};
    SecretServiceStore credentials;
    TrayStatusItem statusItem;
    ClipboardPasteboard pasteboard;
    DialogAlerts alerts;
    DBusNotificationCenter notifications;
    CanberraSoundPlayer sounds;
    XcbShortcutRegistry shortcuts{preferences};
    QtMainQueue mainQueue;
    QtApplicationObject application;

    Desktop desktop() {
        return Desktop{preferences,   credentials, statusItem, pasteboard, alerts,
                       notifications, sounds,      shortcuts,  mainQueue,  application};
    }
};

NuvrelApp::NuvrelApp()
    : backends(std::make_unique<Backends>()),
      delegate(std::make_unique<AppDelegate>(backends->desktop())) {}

// The delegate goes first: it refers to the backends.
NuvrelApp::~NuvrelApp() {
    delegate.reset();
}

int NuvrelApp::main(int argc, char** argv) {
    using namespace nuvrel;

    QStringList arguments;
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
    switch (instance.claim()) {
    case SingleInstance::Claim::failed:
        err << "nuvrel: " << instance.errorString() << '\n';
        return 1;
    case SingleInstance::Claim::secondary:
        if (!line.command) {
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
    if (line.command == RemoteCommand::quit) {
        err << "Nuvrel is not running.\n";
        return 1;
    }

    if (const auto platform = platformOverride(QProcessEnvironment::systemEnvironment()))
        qputenv("QT_QPA_PLATFORM", *platform);

    QApplication app(argc, argv);
    // A tray program: closing a dialog or the settings window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    QGuiApplication::setDesktopFileName(QStringLiteral("nuvrel"));
    useIconsBeside(QCoreApplication::applicationDirPath());

    if (!instance.listen())
        logLine(QStringLiteral("Remote commands are unavailable: ") + instance.errorString());

    int status = 0;
    {
        NuvrelApp nuvrel;
        QPointer<AppDelegate> weak(&nuvrel.appDelegate());
        MainQueue* queue = &nuvrel.appDelegate().desktop.mainQueue;
        auto perform = [weak, queue](RemoteCommand command) {
            queue->async([weak, command] {
                if (weak)
                    performRemoteCommand(*weak, command);
            });
        };
        QObject::connect(&instance, &SingleInstance::commandReceived, &app, perform);

        nuvrel.appDelegate().applicationDidFinishLaunching();
        if (line.command)
            perform(*line.command);
        status = QApplication::exec();
        instance.close();
    }
    return status;
}
