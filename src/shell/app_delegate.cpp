#include "shell/app_delegate.h"

AppDelegate::AppDelegate(Desktop d, QObject* parent)
    : QObject(parent), desktop(d), settings(d.preferences, d.credentials),
      providerClient(std::make_unique<ProviderClient>()) {
    // Before anything reads the key, so a legacy plain key is never read from
    // the preferences file by a later step.
    settings.migrateLegacyApiKey();
    desktop.shortcuts.addChangeHandler([weak = QPointer<AppDelegate>(this)] {
        if (weak)
            weak->settingChanged();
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
std::optional<Prompt> AppDelegate::selectedPrompt() const {
    return nuvrel::findPrompt(prompts, settings.selectedPromptId());
}
