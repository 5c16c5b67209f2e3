#pragma once

#include "core/types.h"
#include "desktop/credential_store.h"
#include "desktop/preferences_store.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// Typed access to every persisted setting. Reads give the stored value or the
// default (also when the stored value has another type); assignments are on
// disk when they return; reading never writes.
class SettingsStore {
public:
    SettingsStore(PreferencesStore& preferences, CredentialStore& credentials);

    static const QString defaultLastUsedPrompt;
    // Where an unreadable library or language list is kept before it is
    // replaced: "<key>.unreadable.1" to ".5", oldest first. A sixth makes
    // room by dropping the oldest.
    static constexpr int maxUnreadableCopies = 5;
    static QString unreadableCopyKey(const QString& key, int number);
    // Told once a value that could not be read was replaced, with what it was
    // ("prompt library") and the key its copy is under, so the user can learn
    // where it went.
    std::function<void(const QString& what, const QString& copyKey)> onUnreadableReplaced;
    // Serves as the key on machines without a keyring; read only.
    static constexpr const char* apiKeyEnvironmentVariable = "NUVREL_API_KEY";

    // The API key lives in the credential store, never in the preferences
    // file: the key of the selected provider's endpoint in force (its
    // account, nuvrel::keyAccount()).
    QString apiKey() const;
    QString apiKeyAccount() const;
    // The key apiKey() gives for what the credential store answered for
    // `account`; for a read that did not wait (CredentialStore::readAsync).
    // The legacy plain key and NUVREL_API_KEY stand in for the public
    // account only.
    QString apiKeyFrom(const CredentialStore::ReadResult& stored,
                       const QString& account = CredentialStore::publicAccount) const;
    CredentialStore::WriteResult setApiKey(const QString& key);
    // Stores the key of `account` without waiting; until the keyring has
    // answered, that key is the account's key for apiKey() and apiKeyFrom().
    // `done` gets the result (logged like setApiKey's) exactly once.
    void setApiKeyAsync(const QString& key, const QString& account,
                        CredentialStore::WriteCallback done);
    bool writingApiKey(const QString& account) const;
    // As setApiKey(), giving up after `limit`; the log says when the key
    // was not saved.
    CredentialStore::WriteResult setApiKeyWithin(const QString& key,
                                                 std::chrono::milliseconds limit);
    // Moves a legacy plain "apiKey" preference into the credential store.
    void migrateLegacyApiKey();

    QString selectedProviderRaw() const;
    void setSelectedProviderRaw(const QString& value);
    QString customModel() const;
    void setCustomModel(const QString& value);
    // The stored base URL of a provider ("openaiBaseURL", "anthropicBaseURL");
    // empty for the public service. Stored as given: callers check it first.
    QString baseUrl(LLMProvider provider) const;
    void setBaseUrl(LLMProvider provider, const QString& value);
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
    // Shortcuts and "--process" replace the selection in place.
    bool replaceSelection() const;
    void setReplaceSelection(bool value);
    // Each answer is shown in the review window before it is used.
    bool reviewAnswers() const;
    void setReviewAnswers(bool value);
    QString lastUsedPrompt() const;
    void setLastUsedPrompt(const QString& value);
    QString selectedLanguageRaw() const;
    void setSelectedLanguageRaw(const QString& value);
    QByteArray languagePreferencesData() const;
    void setLanguagePreferencesData(const QByteArray& value);

    // Like the setters above, but the failure comes back (empty when the bytes
    // are on disk) instead of being logged.
    QString storePromptsData(const QByteArray& value);
    QString storeLanguagePreferencesData(const QByteArray& value);

    LLMProvider currentProvider() const;
    Language currentLanguage() const;

    PreferencesStore& preferences() { return prefs; }

private:
    QString text(const QString& key, const QString& fallback) const;
    bool boolean(const QString& key, bool fallback) const;
    QByteArray bytes(const QString& key) const;
    QString put(const QString& key, const QVariant& value);
    void putLogged(const QString& key, const QVariant& value);
    QString replaceStructured(const QString& key, const QString& what, const QByteArray& value,
                              bool (*readable)(const QByteArray&));
    // The key a copy of `unreadable` is under now, making one if needed;
    // with an error when it could not be written there.
    struct Kept {
        QString copyKey;
        QString error;
    };
    Kept keepUnreadable(const QString& key, const QVariant& unreadable);
    QString legacyPlainKey() const;
    CredentialStore::WriteResult logged(const QString& key, const QString& account,
                                        const CredentialStore::WriteResult& result);
    void removeLegacyPlainKey();

    PreferencesStore& prefs;
    CredentialStore& creds;
    // The last keyring failure logged by apiKey(), so a machine without a
    // keyring does not log the same line at every read.
    mutable QString loggedReadError;
    // Keys written without waiting, by account, until the keyring answers.
    QMap<QString, QString> keysBeingWritten;
    QMap<QString, quint64> writeNumbers;
    quint64 writeNumber = 0;
    // Gone with the store: a keyring that answers later finds no store.
    std::shared_ptr<int> lifetime = std::make_shared<int>(0);
};

namespace nuvrel {

// The library and language-list algorithms, over the store and the in-memory lists.
void loadPrompts(SettingsStore& store, QList<Prompt>& prompts);
void seedDefaultPrompt(SettingsStore& store, QList<Prompt>& prompts);
void savePrompts(SettingsStore& store, const QList<Prompt>& prompts);
void loadLanguagePreferences(SettingsStore& store, QList<LanguagePreference>& preferences);
void saveLanguagePreferences(SettingsStore& store, const QList<LanguagePreference>& preferences);

// The library and the language list as the file holds them now, for a file
// edited while the program runs. Nothing is written; an absent or unreadable
// value leaves the list in memory as it is. True when the list changed.
bool reloadPrompts(SettingsStore& store, QList<Prompt>& prompts);
bool reloadLanguagePreferences(SettingsStore& store, QList<LanguagePreference>& preferences);

// An in-program change to the library or the language list: applied to the
// list as the file holds it now and saved, so an edit made to the file since
// the last read is kept, and the program's change comes last.
void updatePrompts(SettingsStore& store, QList<Prompt>& prompts,
                   const std::function<void(QList<Prompt>&)>& change);
void updateLanguagePreferences(SettingsStore& store, QList<LanguagePreference>& preferences,
                               const std::function<void(QList<LanguagePreference>&)>& change);

// The first prompt whose canonical id text equals `idText` exactly.
std::optional<Prompt> findPrompt(const QList<Prompt>& prompts, const QString& idText);

} // namespace nuvrel
