#include "shell/app_delegate.h"
#include "shell/menu_builder.h"

#include <QPointer>

namespace {

std::optional<QString> shortcutText(const ShortcutRegistry& registry, const QString& name) {
    const auto sequence = registry.shortcut(name);
    if (!sequence || sequence->isEmpty())
        return std::nullopt;
    return ShortcutRegistry::displayText(*sequence);
}

} // namespace

void AppDelegate::setupMenu() {
    if (!statusItem)
        return;

    nuvrel::StatusMenuState state;
    state.processShortcutText = shortcutText(desktop.shortcuts, QStringLiteral("processText"));
    state.selectedProviderRaw = selectedProviderRaw();
    state.languagePreferences = languagePreferences;
    for (const LanguagePreference& preference : languagePreferences) {
        if (!preference.isFavorite)
            continue;
        if (const auto text =
                shortcutText(desktop.shortcuts, nuvrel::languageShortcutName(preference.language)))
            state.languageShortcutTexts.insert(preference.language.rawValue(), *text);
    }
    state.selectedLanguageRaw = selectedLanguageRaw();
    state.prompts = prompts;
    state.selectedPromptId = selectedPromptId();
    state.showNotifications = showNotifications();
    state.playNotificationSounds = playNotificationSounds();

    // The item outlives no delegate in practice, but its handler must not keep
    // one alive or reach a destroyed one.
    statusItem->setActionHandler([weak = QPointer<AppDelegate>(this)](const MenuItem& sender) {
        if (weak)
            weak->performAction(sender);
    });
    statusItem->setMenu(nuvrel::buildStatusMenu(state));
}

void AppDelegate::performAction(const MenuItem& sender) {
    const QString& action = sender.action;
    if (action == QLatin1String("processClipboardText"))
        processClipboardText();
    else if (action == QLatin1String("selectProvider:"))
        selectProvider(sender);
    else if (action == QLatin1String("selectLanguage:"))
        selectLanguage(sender);
    else if (action == QLatin1String("toggleShowNotifications"))
        toggleShowNotifications();
    else if (action == QLatin1String("toggleNotificationSounds"))
        toggleNotificationSounds();
    else if (action == QLatin1String("manageLanguagePreferences"))
        manageLanguagePreferences();
    else if (action == QLatin1String("setCustomModel"))
        setCustomModelDialog();
    else if (action == QLatin1String("setAPIKey"))
        setAPIKey();
    else if (action == QLatin1String("createPrompt"))
        createPrompt();
    else if (action == QLatin1String("editSelectedPrompt"))
        editSelectedPrompt();
    else if (action == QLatin1String("deleteSelectedPrompt"))
        deleteSelectedPrompt();
    else if (action == QLatin1String("selectPrompt:"))
        selectPrompt(sender);
    else if (action == QLatin1String("setShortcuts"))
        setShortcuts();
    else if (action == QLatin1String("showAbout"))
        showAbout();
    else if (action == QLatin1String("toggleAutoMode"))
        toggleAutoMode();
    else if (action == QLatin1String("terminate:"))
        terminate();
}

void AppDelegate::toggleShowNotifications() {
    setShowNotifications(!showNotifications());
    setupMenu();
}

void AppDelegate::toggleNotificationSounds() {
    setPlayNotificationSounds(!playNotificationSounds());
    setupMenu();
}

void AppDelegate::selectProvider(const MenuItem& sender) {
    if (!sender.representedObject)
        return;
    const QString raw = *sender.representedObject;
    setSelectedProviderRaw(raw);
    // The menu that sent this action is still open on some desktops; it is
    // replaced only after the action has returned.
    desktop.mainQueue.async([weak = QPointer<AppDelegate>(this), raw] {
        if (!weak)
            return;
        weak->setupMenu();
        weak->showNotification(QStringLiteral("LLM Provider Changed"),
                               QStringLiteral("Now using ") + raw);
    });
}

void AppDelegate::selectLanguage(const MenuItem& sender) {
    if (!sender.representedObject)
        return;
    const QString raw = *sender.representedObject;
    setSelectedLanguageRaw(raw);
    desktop.mainQueue.async([weak = QPointer<AppDelegate>(this), raw] {
        if (!weak)
            return;
        weak->setupMenu();
        weak->showNotification(QStringLiteral("Language Changed"),
                               QStringLiteral("Now using language: ") + raw);
    });
}

void AppDelegate::terminate() {
    desktop.application.terminate();
}
