#pragma once

#include "core/types.h"
#include "shell/desktop/credential_store.h"
#include "shell/desktop/preferences_store.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// Typed access to every persisted setting. Reads give the stored value or the
// default (also when the stored value has another type); assignments are on
// disk when they return; reading never writes.
class SettingsStore {
public:
    SettingsStore(PreferencesStore& preferences, CredentialStore& credentials);

    static const QString defaultLastUsedPrompt;

    // The API key lives in the credential store, never in the preferences file.
    QString apiKey() const;
    CredentialStore::WriteResult setApiKey(const QString& key);
    // Moves a legacy plain "apiKey" preference into the credential store.
    void migrateLegacyApiKey();

    QString selectedProviderRaw() const;
    void setSelectedProviderRaw(const QString& value);
    QString customModel() const;
    void setCustomModel(const QString& value);
    bool playNotificationSounds() const;
    void setPlayNotificationSounds(bool value);
    bool showNotifications() const;
    void setShowNotifications(bool value);
    QByteArray promptsData() const;
    void setPromptsData(const QByteArray& value);
    QString selectedPromptId() const;
    void setSelectedPromptId(const QString& value);
    bool isAutoModeEnabled() const;
    void setAutoModeEnabled(bool value);
    QString lastUsedPrompt() const;
    void setLastUsedPrompt(const QString& value);
    QString selectedLanguageRaw() const;
    void setSelectedLanguageRaw(const QString& value);
    QByteArray languagePreferencesData() const;
    void setLanguagePreferencesData(const QByteArray& value);

    LLMProvider currentProvider() const;
    Language currentLanguage() const;

    PreferencesStore& preferences() { return prefs; }

private:
    PreferencesStore& prefs;
    CredentialStore& creds;
};

namespace nuvrel {

// The library and language-list algorithms, over the store and the in-memory lists.
void loadPrompts(SettingsStore& store, QList<Prompt>& prompts);
void seedDefaultPrompt(SettingsStore& store, QList<Prompt>& prompts);
void savePrompts(SettingsStore& store, const QList<Prompt>& prompts);
void loadLanguagePreferences(SettingsStore& store, QList<LanguagePreference>& preferences);
void saveLanguagePreferences(SettingsStore& store, const QList<LanguagePreference>& preferences);

// The first prompt whose canonical id text equals `idText` exactly.
std::optional<Prompt> findPrompt(const QList<Prompt>& prompts, const QString& idText);

// "language_" + raw value in lower case, blanks replaced by "_".
QString languageShortcutName(Language language);

} // namespace nuvrel
