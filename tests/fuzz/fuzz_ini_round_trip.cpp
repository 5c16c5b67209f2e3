// A line typed by hand into the settings file ("key=" and then anything) for
// the prompt library, the language list and the model, read as the program
// reads them (the preferences file, then the settings store, then the JSON
// forms):
//   - a save of another setting never changes what the program reads for them;
//   - a library or language list the program can read is written back to a
//     form it reads the same again;
//   - one it cannot read is kept, byte for byte, under a key of its own before
//     it is replaced.

#include "core/json_forms.h"
#include "core/settings_store.h"
#include "fuzz_support.h"
#include "platform/linux/qsettings_preferences.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

// No key is read or written here; the store only needs one to exist.
class NoKeyring : public CredentialStore {
protected:
    ReadResult readItem(const QString&) override { return {}; }
    void readItemAsync(const QString&, ReadCallback done) override { done({}); }
    WriteResult writeItem(const QString&, const QString&) override { return {true, {}}; }
};

// A new name each time: QSettings keeps parsed files by path.
QString freshPath(const QTemporaryDir& dir) {
    static quint64 counter = 0;
    return dir.filePath(QStringLiteral("f%1.conf").arg(++counter));
}

struct Read {
    QByteArray prompts;
    QByteArray languages;
    QString model;
};

Read readBack(const QString& path) {
    QSettingsPreferences preferences(path);
    NoKeyring keyring;
    SettingsStore store(preferences, keyring);
    return {store.promptsData(), store.languagePreferencesData(), store.customModel()};
}

QByteArray keptCopy(const QString& path, const QString& key) {
    QSettingsPreferences preferences(path);
    return preferences.value(SettingsStore::unreadableCopyKey(key, 1)).toByteArray();
}

QString readings(const QByteArray& typed, const QByteArray& first, const QByteArray& then) {
    return QStringLiteral("typed: %1\nread first: %2\nthen: %3")
        .arg(QString::fromLatin1(typed.toPercentEncoding()),
             QString::fromLatin1(first.toPercentEncoding()),
             QString::fromLatin1(then.toPercentEncoding()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLog();
    // In memory where the system has it: every save is synced.
    static QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists()
                                 ? QStringLiteral("/dev/shm/nuvrel-fuzz-XXXXXX")
                                 : QDir::tempPath() + QStringLiteral("/nuvrel-fuzz-XXXXXX"));
    if (!dir.isValid())
        fuzz::broken("a temporary folder");

    QByteArray typed = fuzz::bytes(data, size);
    // One line, as typed into an editor.
    const qsizetype end = typed.indexOf('\n');
    if (end >= 0)
        typed.truncate(end);
    typed.replace('\r', QByteArray());

    const QString path = freshPath(dir);
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            fuzz::broken("writing the typed file");
        file.write("[General]\npromptsData=" + typed + "\nlanguagePreferencesData=" + typed +
                   "\ncustomModel=" + typed + "\n");
    }

    const Read first = readBack(path);
    const auto prompts = nuvrel::decodePrompts(first.prompts);
    const auto languages = nuvrel::decodeLanguagePreferences(first.languages);
    {
        QSettingsPreferences preferences(path);
        NoKeyring keyring;
        SettingsStore store(preferences, keyring);
        store.setSelectedProviderRaw(QStringLiteral("anthropic"));
        fuzz::check(preferences.lastWriteError().isEmpty(), "another setting is saved");
    }
    const Read second = readBack(path);
    fuzz::check(second.prompts == first.prompts, "a save of another setting keeps the library",
                readings(typed, first.prompts, second.prompts));
    fuzz::check(second.languages == first.languages,
                "a save of another setting keeps the language list",
                readings(typed, first.languages, second.languages));
    fuzz::check(second.model == first.model, "a save of another setting keeps the model",
                readings(typed, first.model.toUtf8(), second.model.toUtf8()));

    {
        QSettingsPreferences preferences(path);
        NoKeyring keyring;
        SettingsStore store(preferences, keyring);
        // What was read goes back; what could not be read gives way to an empty list.
        nuvrel::savePrompts(store, prompts.value.value_or(QList<Prompt>()));
        nuvrel::saveLanguagePreferences(store,
                                        languages.value.value_or(QList<LanguagePreference>()));
        store.setCustomModel(first.model);
    }
    const Read saved = readBack(path);
    const auto promptsSaved = nuvrel::decodePrompts(saved.prompts);
    fuzz::check(promptsSaved.value.has_value() &&
                    nuvrel::encodePrompts(*promptsSaved.value) ==
                        nuvrel::encodePrompts(prompts.value.value_or(QList<Prompt>())),
                "the library reads back as saved", QString::fromUtf8(typed));
    const auto languagesSaved = nuvrel::decodeLanguagePreferences(saved.languages);
    fuzz::check(languagesSaved.value.has_value() &&
                    nuvrel::encodeLanguagePreferences(*languagesSaved.value) ==
                        nuvrel::encodeLanguagePreferences(
                            languages.value.value_or(QList<LanguagePreference>())),
                "the language list reads back as saved", QString::fromUtf8(typed));
    fuzz::check(saved.model == first.model, "the model reads back as saved",
                QString::fromUtf8(typed));
    if (!prompts.value && !first.prompts.isEmpty())
        fuzz::check(keptCopy(path, QStringLiteral("promptsData")) == first.prompts,
                    "an unreadable library is kept as it was read", QString::fromUtf8(typed));
    if (!languages.value && !first.languages.isEmpty())
        fuzz::check(keptCopy(path, QStringLiteral("languagePreferencesData")) == first.languages,
                    "an unreadable language list is kept as it was read", QString::fromUtf8(typed));
    QFile::remove(path);
    return 0;
}
