#include "core/settings_store.h"

// STUB: owned by the preference-store work.
const QString SettingsStore::defaultLastUsedPrompt =
    QStringLiteral("Improve the following text while maintaining its original meaning.");

SettingsStore::SettingsStore(PreferencesStore& p, CredentialStore& c) : prefs(p), creds(c) {}
QString SettingsStore::apiKey() const { return {}; }
CredentialStore::WriteResult SettingsStore::setApiKey(const QString&) { return {}; }
void SettingsStore::migrateLegacyApiKey() {}
QString SettingsStore::selectedProviderRaw() const { return QStringLiteral("OpenAI"); }
void SettingsStore::setSelectedProviderRaw(const QString&) {}
QString SettingsStore::customModel() const { return {}; }
void SettingsStore::setCustomModel(const QString&) {}
bool SettingsStore::playNotificationSounds() const { return true; }
void SettingsStore::setPlayNotificationSounds(bool) {}
bool SettingsStore::showNotifications() const { return true; }
void SettingsStore::setShowNotifications(bool) {}
QByteArray SettingsStore::promptsData() const { return {}; }
void SettingsStore::setPromptsData(const QByteArray&) {}
QString SettingsStore::selectedPromptId() const { return {}; }
void SettingsStore::setSelectedPromptId(const QString&) {}
bool SettingsStore::isAutoModeEnabled() const { return false; }
void SettingsStore::setAutoModeEnabled(bool) {}
QString SettingsStore::lastUsedPrompt() const { return defaultLastUsedPrompt; }
void SettingsStore::setLastUsedPrompt(const QString&) {}
QString SettingsStore::selectedLanguageRaw() const { return QStringLiteral("English"); }
void SettingsStore::setSelectedLanguageRaw(const QString&) {}
QByteArray SettingsStore::languagePreferencesData() const { return {}; }
void SettingsStore::setLanguagePreferencesData(const QByteArray&) {}
LLMProvider SettingsStore::currentProvider() const { return LLMProvider::openAI; }
Language SettingsStore::currentLanguage() const { return Language::english; }

namespace nuvrel {
void loadPrompts(SettingsStore&, QList<Prompt>&) {}
void seedDefaultPrompt(SettingsStore&, QList<Prompt>&) {}
void savePrompts(SettingsStore&, const QList<Prompt>&) {}
void loadLanguagePreferences(SettingsStore&, QList<LanguagePreference>&) {}
void saveLanguagePreferences(SettingsStore&, const QList<LanguagePreference>&) {}
std::optional<Prompt> findPrompt(const QList<Prompt>& prompts, const QString& idText) {
    for (const Prompt& p : prompts)
        if (p.idText() == idText)
            return p;
    return std::nullopt;
}
QString languageShortcutName(Language language) {
    return QStringLiteral("language_") + language.rawValue().toLower().replace(QLatin1Char(' '), QLatin1Char('_'));
}
} // namespace nuvrel
