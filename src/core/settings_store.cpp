#include "core/settings_store.h"

#include "core/json_forms.h"
#include "core/log.h"
#include "core/provider_protocol.h"

#include <functional>

namespace {

const QString keyApiKey = QStringLiteral("apiKey");
const QString keySelectedProvider = QStringLiteral("selectedProvider");
const QString keyCustomModel = QStringLiteral("customModel");
const QString keyPlayNotificationSounds = QStringLiteral("playNotificationSounds");
const QString keyShowNotifications = QStringLiteral("showNotifications");
const QString keyPromptsData = QStringLiteral("promptsData");
const QString keySelectedPromptId = QStringLiteral("selectedPromptId");
const QString keyIsAutoModeEnabled = QStringLiteral("isAutoModeEnabled");
const QString keyReviewAnswers = QStringLiteral("reviewAnswers");
const QString keyLastUsedPrompt = QStringLiteral("lastUsedPrompt");
const QString keyReplaceSelection = QStringLiteral("replaceSelection");
const QString keySelectedLanguage = QStringLiteral("selectedLanguage");
const QString keyLanguagePreferencesData = QStringLiteral("languagePreferencesData");

// What each stored type accepts. The file is INI text, so QSettings hands
// back text for almost everything; these rules decide, in this one place,
// which values count as the key's own type. Anything else reads as the
// key's default.
//
// Text: a string. A line typed by hand that the preferences file would not
// write back as it stands (its rawText) is taken as the line was typed: with
// a comma in it QSettings hands back a string list, with a ";" it drops the
// rest as a comment, yet it is still the user's text, and it is what the
// file keeps at its next save. Otherwise a string list is its parts joined
// with ", ", as QSettings writes one.
//
// Boolean: a boolean, or exactly the text "true" or "false" (what QSettings
// writes). "True", "1", "yes" or "banana" are another type.
//
// Bytes: a byte array (QSettings writes "@ByteArray(...)"). Text typed by hand
// is the exception: dropping it as another type would let a hand-written
// library be reseeded over. An unquoted value is taken exactly as it stands
// in the file, because QSettings would otherwise strip the double quotes of
// the JSON and split it at its commas; a quoted value, or one in QSettings'
// own form, is taken as QSettings unescapes it. Either way its UTF-8 bytes
// are the value.

bool typedByHandUnquoted(const std::optional<QString>& raw) {
    return raw && !raw->startsWith(QLatin1Char('"'));
}

std::optional<QString> readText(const QVariant& v,
                                const std::function<std::optional<QString>()>& raw) {
    const int type = v.metaType().id();
    // A part after a comma that starts with "@" turns QSettings' string list
    // into a list of typed values; typed by hand, the line is still text.
    if (type != QMetaType::QString && type != QMetaType::QStringList &&
        type != QMetaType::QVariantList)
        return std::nullopt;
    const std::optional<QString> line = raw();
    if (typedByHandUnquoted(line))
        return *line;
    if (type == QMetaType::QString)
        return v.toString();
    if (type == QMetaType::QStringList)
        return v.toStringList().join(QStringLiteral(", "));
    return std::nullopt;
}

std::optional<bool> readBool(const QVariant& v) {
    if (v.metaType().id() == QMetaType::Bool)
        return v.toBool();
    if (v.metaType().id() == QMetaType::QString) {
        const QString s = v.toString();
        if (s == QLatin1String("true"))
            return true;
        if (s == QLatin1String("false"))
            return false;
    }
    return std::nullopt;
}

std::optional<QByteArray> readBytes(const QVariant& v,
                                    const std::function<std::optional<QString>()>& raw) {
    if (v.metaType().id() == QMetaType::QByteArray)
        return v.toByteArray();
    if (const std::optional<QString> text = readText(v, raw))
        return text->toUtf8();
    return std::nullopt;
}

bool promptsReadable(const QByteArray& bytes) {
    return nuvrel::decodePrompts(bytes).value.has_value();
}

bool languagePreferencesReadable(const QByteArray& bytes) {
    return nuvrel::decodeLanguagePreferences(bytes).value.has_value();
}

} // namespace

const QString SettingsStore::defaultLastUsedPrompt =
    QStringLiteral("Improve the following text while maintaining its original meaning.");

QString SettingsStore::unreadableCopyKey(const QString& key, int number) {
    return QStringLiteral("%1.unreadable.%2").arg(key).arg(number);
}

SettingsStore::SettingsStore(PreferencesStore& p, CredentialStore& c) : prefs(p), creds(c) {}

// ---- Typed reads and writes ----

QString SettingsStore::text(const QString& key, const QString& fallback) const {
    if (!prefs.contains(key))
        return fallback;
    return readText(prefs.value(key), [&] { return prefs.rawText(key); }).value_or(fallback);
}

bool SettingsStore::boolean(const QString& key, bool fallback) const {
    if (!prefs.contains(key))
        return fallback;
    return readBool(prefs.value(key)).value_or(fallback);
}

QByteArray SettingsStore::bytes(const QString& key) const {
    if (!prefs.contains(key))
        return {};
    return readBytes(prefs.value(key), [&] { return prefs.rawText(key); }).value_or(QByteArray());
}

QString SettingsStore::put(const QString& key, const QVariant& value) {
    prefs.setValue(key, value);
    return prefs.lastWriteError();
}

void SettingsStore::putLogged(const QString& key, const QVariant& value) {
    const QString error = put(key, value);
    if (!error.isEmpty())
        nuvrel::logLine(QStringLiteral("Error saving \"%1\": %2").arg(key, error));
}

QString SettingsStore::selectedProviderRaw() const {
    return text(keySelectedProvider, LLMProvider(LLMProvider::openAI).rawValue());
}
void SettingsStore::setSelectedProviderRaw(const QString& v) {
    putLogged(keySelectedProvider, v);
}

QString SettingsStore::customModel() const {
    return text(keyCustomModel, QString());
}
void SettingsStore::setCustomModel(const QString& v) {
    putLogged(keyCustomModel, v);
}

QString SettingsStore::baseUrl(LLMProvider provider) const {
    return text(nuvrel::baseUrlSettingKey(provider), QString());
}
void SettingsStore::setBaseUrl(LLMProvider provider, const QString& v) {
    putLogged(nuvrel::baseUrlSettingKey(provider), v);
}

bool SettingsStore::playNotificationSounds() const {
    return boolean(keyPlayNotificationSounds, true);
}
void SettingsStore::setPlayNotificationSounds(bool v) {
    putLogged(keyPlayNotificationSounds, v);
}

bool SettingsStore::showNotifications() const {
    return boolean(keyShowNotifications, true);
}
void SettingsStore::setShowNotifications(bool v) {
    putLogged(keyShowNotifications, v);
}

QByteArray SettingsStore::promptsData() const {
    return bytes(keyPromptsData);
}
void SettingsStore::setPromptsData(const QByteArray& v) {
    const QString error = storePromptsData(v);
    if (!error.isEmpty())
        nuvrel::logLine(QStringLiteral("Error saving \"%1\": %2").arg(keyPromptsData, error));
}

QString SettingsStore::selectedPromptId() const {
    return text(keySelectedPromptId, QString());
}
void SettingsStore::setSelectedPromptId(const QString& v) {
    putLogged(keySelectedPromptId, v);
}

bool SettingsStore::isAutoModeEnabled() const {
    return boolean(keyIsAutoModeEnabled, false);
}
void SettingsStore::setAutoModeEnabled(bool v) {
    putLogged(keyIsAutoModeEnabled, v);
}

bool SettingsStore::replaceSelection() const {
    return boolean(keyReplaceSelection, false);
}
void SettingsStore::setReplaceSelection(bool v) {
    putLogged(keyReplaceSelection, v);
}
bool SettingsStore::reviewAnswers() const {
    return boolean(keyReviewAnswers, false);
}
void SettingsStore::setReviewAnswers(bool v) {
    putLogged(keyReviewAnswers, v);
}

QString SettingsStore::lastUsedPrompt() const {
    return text(keyLastUsedPrompt, defaultLastUsedPrompt);
}
void SettingsStore::setLastUsedPrompt(const QString& v) {
    putLogged(keyLastUsedPrompt, v);
}

QString SettingsStore::selectedLanguageRaw() const {
    return text(keySelectedLanguage, Language(Language::english).rawValue());
}
void SettingsStore::setSelectedLanguageRaw(const QString& v) {
    putLogged(keySelectedLanguage, v);
}

QByteArray SettingsStore::languagePreferencesData() const {
    return bytes(keyLanguagePreferencesData);
}
void SettingsStore::setLanguagePreferencesData(const QByteArray& v) {
    const QString error = storeLanguagePreferencesData(v);
    if (!error.isEmpty())
        nuvrel::logLine(
            QStringLiteral("Error saving \"%1\": %2").arg(keyLanguagePreferencesData, error));
}

QString SettingsStore::storePromptsData(const QByteArray& value) {
    return replaceStructured(keyPromptsData, QStringLiteral("prompt library"), value,
                             promptsReadable);
}

QString SettingsStore::storeLanguagePreferencesData(const QByteArray& value) {
    return replaceStructured(keyLanguagePreferencesData, QStringLiteral("language preferences"),
                             value, languagePreferencesReadable);
}

SettingsStore::Kept SettingsStore::keepUnreadable(const QString& key, const QVariant& unreadable) {
    // Already kept (a replacement that failed after its copy was made, or
    // the one copy that versions before the numbered ones made).
    const QString unnumbered = key + QStringLiteral(".unreadable");
    if (prefs.contains(unnumbered) && prefs.value(unnumbered) == unreadable)
        return {unnumbered, {}};
    int free = 0;
    for (int n = 1; n <= maxUnreadableCopies; ++n) {
        const QString copy = unreadableCopyKey(key, n);
        if (!prefs.contains(copy)) {
            if (free == 0)
                free = n;
        } else if (prefs.value(copy) == unreadable) {
            return {copy, {}};
        }
    }
    if (free == 0) {
        // Full: each copy moves down one, and the oldest is gone.
        for (int n = 1; n < maxUnreadableCopies; ++n) {
            const QString older = unreadableCopyKey(key, n);
            const QString error = put(older, prefs.value(unreadableCopyKey(key, n + 1)));
            if (!error.isEmpty())
                return {older, error};
        }
        free = maxUnreadableCopies;
    }
    const QString copy = unreadableCopyKey(key, free);
    return {copy, put(copy, unreadable)};
}

// Whatever path replaces a stored library or language list comes through
// here, so a value Nuvrel cannot read is never overwritten before a copy of
// it is on disk under a key of its own.
QString SettingsStore::replaceStructured(const QString& key, const QString& what,
                                         const QByteArray& value,
                                         bool (*readable)(const QByteArray&)) {
    QVariant unreadable;
    if (prefs.contains(key)) {
        const QVariant stored = prefs.value(key);
        if (stored.isValid()) {
            const auto storedBytes = readBytes(stored, [&] { return prefs.rawText(key); });
            if (!storedBytes)
                unreadable = stored; // another type: kept as it is
            else if (!storedBytes->isEmpty() && *storedBytes != value && !readable(*storedBytes))
                unreadable = *storedBytes;
        }
    }
    if (!unreadable.isValid())
        return put(key, value);
    const Kept kept = keepUnreadable(key, unreadable);
    if (!kept.error.isEmpty())
        return QStringLiteral("The unreadable %1 could not be kept under \"%2\", so it "
                              "was not replaced. %3")
            .arg(what, kept.copyKey, kept.error);
    nuvrel::logLine(QStringLiteral("Kept the unreadable %1 from \"%2\" under \"%3\" in the "
                                   "preferences file before replacing it")
                        .arg(what, key, kept.copyKey));
    const QString error = put(key, value);
    // Once, when it is replaced: the value now stored is readable.
    if (error.isEmpty() && onUnreadableReplaced)
        onUnreadableReplaced(what, kept.copyKey);
    return error;
}

LLMProvider SettingsStore::currentProvider() const {
    return LLMProvider::fromRawValue(selectedProviderRaw()).value_or(LLMProvider::openAI);
}

Language SettingsStore::currentLanguage() const {
    return Language::fromRawValue(selectedLanguageRaw()).value_or(Language::english);
}

// ---- The API key ----
// The key never reaches a log line: every message below names the problem only.

QString SettingsStore::legacyPlainKey() const {
    return text(keyApiKey, QString());
}

QString SettingsStore::apiKeyAccount() const {
    const LLMProvider provider = currentProvider();
    return nuvrel::keyAccount(provider, baseUrl(provider));
}

QString SettingsStore::apiKey() const {
    const QString account = apiKeyAccount();
    if (keysBeingWritten.contains(account))
        return apiKeyFrom({}, account);
    return apiKeyFrom(creds.read(account), account);
}

QString SettingsStore::apiKeyFrom(const CredentialStore::ReadResult& stored,
                                  const QString& account) const {
    // A key on its way into the keyring is the key, whatever the keyring
    // still holds.
    const auto writing = keysBeingWritten.constFind(account);
    if (writing != keysBeingWritten.cend()) {
        if (!writing.value().isEmpty())
            return writing.value();
    } else {
        const QString storedKey = nuvrel::trimmedApiKey(stored.secret);
        if (stored.status == CredentialStore::Status::ok && !storedKey.isEmpty()) {
            loggedReadError.clear();
            return storedKey;
        }
        if (stored.status == CredentialStore::Status::unavailable) {
            if (stored.error != loggedReadError)
                nuvrel::logLine(QStringLiteral("Could not read the API key from the keyring: %1")
                                    .arg(stored.error));
            loggedReadError = stored.error;
        } else {
            loggedReadError.clear();
        }
    }
    // The stand-ins below are the public services' key: an endpoint of the
    // user's own gets only the key stored for it.
    if (account != CredentialStore::publicAccount)
        return {};
    // A plain key the keyring could not take yet keeps the program working.
    const QString plain = nuvrel::trimmedApiKey(legacyPlainKey());
    if (!plain.isEmpty())
        return plain;
    return nuvrel::trimmedApiKey(qEnvironmentVariable(apiKeyEnvironmentVariable));
}

CredentialStore::WriteResult SettingsStore::setApiKey(const QString& typed) {
    const QString key = nuvrel::trimmedApiKey(typed);
    const QString account = apiKeyAccount();
    // Refused before the keyring sees it, so no broken key is ever stored.
    if (nuvrel::containsControlCharacter(key))
        return logged(key, account, {false, nuvrel::apiKeyControlCharacterMessage});
    return logged(key, account, creds.write(account, key));
}

CredentialStore::WriteResult SettingsStore::setApiKeyWithin(const QString& typed,
                                                            std::chrono::milliseconds limit) {
    const QString key = nuvrel::trimmedApiKey(typed);
    const QString account = apiKeyAccount();
    if (nuvrel::containsControlCharacter(key))
        return logged(key, account, {false, nuvrel::apiKeyControlCharacterMessage});
    return logged(key, account, creds.writeWithin(account, key, limit));
}

void SettingsStore::setApiKeyAsync(const QString& typed, const QString& account,
                                   CredentialStore::WriteCallback done) {
    const QString key = nuvrel::trimmedApiKey(typed);
    if (nuvrel::containsControlCharacter(key)) {
        done(logged(key, account, {false, nuvrel::apiKeyControlCharacterMessage}));
        return;
    }
    const quint64 write = ++writeNumber;
    keysBeingWritten.insert(account, key);
    writeNumbers.insert(account, write);
    // The callback may come at once, or after the store is gone.
    creds.writeAsync(account, key,
                     [this, alive = std::weak_ptr<int>(lifetime), key, account, write,
                      done = std::move(done)](const CredentialStore::WriteResult& result) {
                         if (alive.expired()) {
                             done(result);
                             return;
                         }
                         // A later write to the same item decides what it holds.
                         if (writeNumbers.value(account) == write) {
                             keysBeingWritten.remove(account);
                             writeNumbers.remove(account);
                         }
                         done(logged(key, account, result));
                     });
}

bool SettingsStore::writingApiKey(const QString& account) const {
    return keysBeingWritten.contains(account);
}

CredentialStore::WriteResult SettingsStore::logged(const QString& key, const QString& account,
                                                   const CredentialStore::WriteResult& result) {
    if (!result.ok) {
        nuvrel::logLine(key.isEmpty()
                            ? QStringLiteral("Could not remove the API key from the keyring: %1")
                                  .arg(result.error)
                            : QStringLiteral("Could not save the API key: %1 The key was not "
                                             "stored anywhere.")
                                  .arg(result.error));
    }
    // A plain key left by an earlier version must not outlive the user's
    // choice: a new key supersedes it, and "no key" means none at all.
    if (account == CredentialStore::publicAccount && (result.ok || key.isEmpty()) &&
        prefs.contains(keyApiKey))
        removeLegacyPlainKey();
    return result;
}

void SettingsStore::removeLegacyPlainKey() {
    prefs.remove(keyApiKey);
    const QString error = prefs.lastWriteError();
    if (!error.isEmpty())
        nuvrel::logLine(
            QStringLiteral("Could not remove the plain API key from the preferences file: %1")
                .arg(error));
}

void SettingsStore::migrateLegacyApiKey() {
    const QString plain = legacyPlainKey();
    if (plain.isEmpty())
        return;
    const CredentialStore::WriteResult written = creds.write(plain);
    QString why = written.error;
    if (written.ok) {
        // Removed only once the keyring hands the same key back, so a key
        // is never lost between the two stores.
        const CredentialStore::ReadResult check = creds.read();
        if (check.status == CredentialStore::Status::ok && check.secret == plain) {
            prefs.remove(keyApiKey);
            const QString error = prefs.lastWriteError();
            if (error.isEmpty()) {
                nuvrel::logLine(
                    QStringLiteral("Moved the API key from the preferences file into the keyring"));
                return;
            }
            why = QStringLiteral("the plain key could not be removed: ") + error;
        } else {
            why = check.status == CredentialStore::Status::unavailable
                      ? check.error
                      : QStringLiteral("the keyring did not give the stored key back");
        }
    }
    nuvrel::logLine(QStringLiteral("Could not move the API key from the preferences file into the "
                                   "keyring: %1 It stays in the preferences file; Nuvrel tries "
                                   "again at the next launch.")
                        .arg(why));
}

// ---- The library and the language list ----

namespace nuvrel {

void loadPrompts(SettingsStore& store, QList<Prompt>& prompts) {
    const QByteArray data = store.promptsData();
    if (data.isEmpty())
        return;
    const Parsed<QList<Prompt>> parsed = decodePrompts(data);
    if (!parsed.value) {
        logLine(QStringLiteral("Error loading prompts: ") + parsed.error);
        prompts.clear();
        return;
    }
    prompts = *parsed.value;
    if (prompts.isEmpty())
        return;
    const QString selected = store.selectedPromptId();
    if (!selected.isEmpty() && findPrompt(prompts, selected))
        return;
    store.setSelectedPromptId(prompts.first().idText());
}

void seedDefaultPrompt(SettingsStore& store, QList<Prompt>& prompts) {
    if (!prompts.isEmpty())
        return;
    const Prompt prompt = Prompt::make(QStringLiteral("Default Improve"), store.lastUsedPrompt());
    prompts.append(prompt);
    store.setSelectedPromptId(prompt.idText());
    savePrompts(store, prompts);
}

void savePrompts(SettingsStore& store, const QList<Prompt>& prompts) {
    const QString error = store.storePromptsData(encodePrompts(prompts));
    if (!error.isEmpty())
        logLine(QStringLiteral("Error saving prompts: ") + error);
}

namespace {
QList<LanguagePreference> defaultLanguagePreferences() {
    QList<LanguagePreference> list;
    for (Language language : Language::allCases())
        list.append(LanguagePreference::make(language));
    return list;
}
} // namespace

void loadLanguagePreferences(SettingsStore& store, QList<LanguagePreference>& preferences) {
    const QByteArray data = store.languagePreferencesData();
    if (data.isEmpty()) {
        preferences = defaultLanguagePreferences();
        saveLanguagePreferences(store, preferences);
        return;
    }
    const Parsed<QList<LanguagePreference>> parsed = decodeLanguagePreferences(data);
    if (!parsed.value) {
        logLine(QStringLiteral("Error loading language preferences: ") + parsed.error);
        // Held in memory only: the unreadable bytes stay stored until the
        // next save, which keeps a copy of them first.
        preferences = defaultLanguagePreferences();
        return;
    }
    preferences = *parsed.value;
    if (preferences.isEmpty())
        return;
    const QString selected = store.selectedLanguageRaw();
    if (!selected.isEmpty()) {
        for (const LanguagePreference& p : preferences)
            if (p.language.rawValue() == selected)
                return;
    }
    store.setSelectedLanguageRaw(preferences.first().language.rawValue());
}

void saveLanguagePreferences(SettingsStore& store, const QList<LanguagePreference>& preferences) {
    const QString error =
        store.storeLanguagePreferencesData(encodeLanguagePreferences(preferences));
    if (!error.isEmpty())
        logLine(QStringLiteral("Error saving language preferences: ") + error);
}

bool reloadPrompts(SettingsStore& store, QList<Prompt>& prompts) {
    const QByteArray data = store.promptsData();
    if (data.isEmpty())
        return false;
    const Parsed<QList<Prompt>> parsed = decodePrompts(data);
    if (!parsed.value) {
        // Perhaps half-way through an edit; the next save keeps a copy of it.
        logLine(QStringLiteral("Error loading prompts: ") + parsed.error);
        return false;
    }
    if (encodePrompts(*parsed.value) == encodePrompts(prompts))
        return false;
    prompts = *parsed.value;
    return true;
}

bool reloadLanguagePreferences(SettingsStore& store, QList<LanguagePreference>& preferences) {
    const QByteArray data = store.languagePreferencesData();
    if (data.isEmpty())
        return false;
    const Parsed<QList<LanguagePreference>> parsed = decodeLanguagePreferences(data);
    if (!parsed.value) {
        logLine(QStringLiteral("Error loading language preferences: ") + parsed.error);
        return false;
    }
    if (encodeLanguagePreferences(*parsed.value) == encodeLanguagePreferences(preferences))
        return false;
    preferences = *parsed.value;
    return true;
}

void updatePrompts(SettingsStore& store, QList<Prompt>& prompts,
                   const std::function<void(QList<Prompt>&)>& change) {
    reloadPrompts(store, prompts);
    change(prompts);
    savePrompts(store, prompts);
}

void updateLanguagePreferences(SettingsStore& store, QList<LanguagePreference>& preferences,
                               const std::function<void(QList<LanguagePreference>&)>& change) {
    reloadLanguagePreferences(store, preferences);
    change(preferences);
    saveLanguagePreferences(store, preferences);
}

std::optional<Prompt> findPrompt(const QList<Prompt>& prompts, const QString& idText) {
    for (const Prompt& p : prompts)
        if (p.idText() == idText)
            return p;
    return std::nullopt;
}

} // namespace nuvrel
