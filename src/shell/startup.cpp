#include "shell/app_delegate.h"

#include "core/log.h"
#include "core/shortcut_names.h"
#include "widgets/svg_image.h"
#include "widgets/system_symbol.h"

#include <QFile>
#include <QIcon>
#include <QPointer>

namespace {

constexpr double statusIconSize = 18;

// A named image among the program's resources, as an icon, or none.
std::optional<QIcon> resourceIcon(const QString& name) {
    for (const QString& suffix : {QStringLiteral(".svg"), QStringLiteral(".png")}) {
        const QString path = QStringLiteral(":/images/") + name + suffix;
        if (QFile::exists(path)) {
            QIcon icon(path);
            if (!icon.isNull())
                return icon;
        }
    }
    return std::nullopt;
}

} // namespace

void AppDelegate::applicationDidFinishLaunching() {
    // 1. Permission is asked for, not waited for.
    requestNotificationAuthorization();

    // 2.
    setApplicationIcon();

    // 3, 4.
    loadPrompts();
    if (prompts.isEmpty())
        seedDefaultPrompt();

    // 5. The item lives for the whole process; its menu reaches the delegate
    // through the action handler, never keeping it alive.
    statusItem = &desktop.statusItem;
    statusItem->install();
    QPointer<AppDelegate> weak(this);
    statusItem->setActionHandler([weak](const MenuItem& sender) {
        if (weak)
            weak->performAction(sender);
    });

    // 6.
    if (statusItem->hasButton()) {
        if (const auto image =
                nuvrel::renderSVGImage(nuvrelIconSVG, statusIconSize, statusIconSize)) {
            statusItem->setTemplateIconName(nuvrelSymbolicIconName);
            statusItem->setImage(*image, true);
            nuvrel::logLine(QStringLiteral("✅ Successfully loaded nuvrel icon"));
        } else {
            if (const auto symbol = nuvrel::systemSymbolImage(QStringLiteral("text.bubble"),
                                                              statusIconSize, statusIconSize))
                statusItem->setImage(*symbol, true);
            nuvrel::logLine(QStringLiteral("❌ Failed to load nuvrel icon"));
        }
        updateStatusIcon();
    }

    // 7 to 9.
    loadLanguagePreferences();
    setupMenu();
    registerShortcuts();

    // 10. Text already on the clipboard at launch is not new.
    lastChangeCount = desktop.pasteboard.changeCount();

    // 11.
    if (isAutoModeEnabled())
        startClipboardMonitoring();

    // 12.
    registerLanguageShortcuts();
    registerPromptShortcuts();

    logEndpointsInForce();
}

void AppDelegate::registerShortcuts() {
    using Action = void (AppDelegate::*)();
    const std::pair<QString, Action> bindings[] = {
        {nuvrel::shortcutNames::processText, &AppDelegate::processClipboardText},
        {nuvrel::shortcutNames::toggleMonitoring, &AppDelegate::toggleAutoMode},
        {nuvrel::shortcutNames::switchLanguage, &AppDelegate::cycleLanguage},
    };
    QPointer<AppDelegate> weak(this);
    MainQueue* queue = &desktop.mainQueue;
    // The menu follows the shortcuts' texts (which the desktop may change at
    // any time when it owns the triggers) through the delegate's own change
    // handler.
    for (const auto& [name, action] : bindings) {
        // Never act inside the registry's callback: the registry may be in the
        // middle of its own event handling, and an action may open a dialog.
        desktop.shortcuts.addKeyUpHandler(name, [weak, queue, action] {
            queue->async([weak, action] {
                if (weak)
                    (weak.data()->*action)();
            });
        });
    }
}

void AppDelegate::setApplicationIcon() {
    for (const QString& name : {QStringLiteral("AppIcon"), QStringLiteral("nuvrel_icon")}) {
        if (const auto icon = resourceIcon(name)) {
            desktop.application.setApplicationIcon(*icon);
            return;
        }
    }
}
