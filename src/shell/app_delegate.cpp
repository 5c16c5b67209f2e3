/*
 * Connects the delegate to its stores and keeps the lists in memory, the preferences file and the
 * menu in step. The list methods hand the delegate's own settings and lists to the nuvrel
 * functions that do the work. Those that save end in settingChanged so the menu can follow, while
 * the plain loads stay silent. An edit made outside the program travels the other way, from the
 * file into the lists, the clipboard monitor and the menu.
 */
#include "shell/app_delegate.h"

AppDelegate::AppDelegate(Desktop d, QObject* parent)
    : QObject(parent), desktop(d), settings(d.preferences, d.credentials),
      providerClient(std::make_unique<ProviderClient>()) {
    // Before anything reads the key, so a legacy plain key is never read from
    // the preferences file by a later step.
    settings.migrateLegacyApiKey();
    // A library or language list that could not be read is replaced only
    // after a copy is kept; the user hears where, once.
    settings.onUnreadableReplaced = [weak = QPointer<AppDelegate>(this)](const QString& what,
                                                                         const QString& copyKey) {
        if (!weak)
            return;
        const QString file = weak->desktop.preferences.location();
        // The three-argument form of arg fills every place in one pass, so a percent sign inside a
        // key or path is not taken for a placeholder.
        weak->showNotification(
            QStringLiteral("Settings Could Not Be Read"),
            QStringLiteral("Nuvrel could not read your stored %1 and replaced it. The old value "
                           "is kept as \"%2\" in %3.")
                .arg(what, copyKey,
                     file.isEmpty() ? QStringLiteral("the preferences file") : file));
    };
    // The registry can still hold this handler after the delegate is gone; the QPointer then turns
    // the call into nothing.
    desktop.shortcuts.addChangeHandler([weak = QPointer<AppDelegate>(this)] {
        if (weak)
            weak->settingChanged();
    });
    desktop.preferences.addChangeHandler([weak = QPointer<AppDelegate>(this)] {
        if (weak)
            weak->preferencesChangedOutside();
    });
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::loadPrompts() {
    nuvrel::loadPrompts(settings, prompts);
}
void AppDelegate::seedDefaultPrompt() {
    nuvrel::seedDefaultPrompt(settings, prompts);
}
void AppDelegate::savePrompts() {
    nuvrel::savePrompts(settings, prompts);
    settingChanged();
}
void AppDelegate::loadLanguagePreferences() {
    nuvrel::loadLanguagePreferences(settings, languagePreferences);
}
void AppDelegate::saveLanguagePreferences() {
    nuvrel::saveLanguagePreferences(settings, languagePreferences);
    settingChanged();
}
void AppDelegate::updatePrompts(const std::function<void(QList<Prompt>&)>& change) {
    nuvrel::updatePrompts(settings, prompts, change);
    settingChanged();
}
void AppDelegate::updateLanguagePreferences(
    const std::function<void(QList<LanguagePreference>&)>& change) {
    nuvrel::updateLanguagePreferences(settings, languagePreferences, change);
    settingChanged();
}

void AppDelegate::preferencesChangedOutside() {
    // Before launch read the file, launch itself takes in what it holds.
    if (!statusItem)
        return;
    // A prompt that arrived with the edit needs its shortcut handler; prompts that already have
    // one are passed over.
    if (nuvrel::reloadPrompts(settings, prompts))
        registerPromptShortcuts();
    nuvrel::reloadLanguagePreferences(settings, languagePreferences);
    // The monitor's existence tells whether auto mode is running. On in the file with no monitor
    // starts one, off with a monitor stops it, and agreement leaves it alone.
    if (isAutoModeEnabled() != bool(clipboardMonitor)) {
        if (isAutoModeEnabled())
            startClipboardMonitoring();
        else
            stopClipboardMonitoring();
        updateStatusIcon();
    }
    desktop.shortcuts.storedShortcutsChanged();
    Q_EMIT switchSettingChanged();
    settingChanged();
}

// The id comes from the settings but the prompt from the list in memory, so loadPrompts has to run
// first.
std::optional<Prompt> AppDelegate::selectedPrompt() const {
    return nuvrel::findPrompt(prompts, settings.selectedPromptId());
}
