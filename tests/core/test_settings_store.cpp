/*
 * Checks the settings store against a real preferences file in a temporary folder, with the
 * keyring faked. A typical test writes the file by hand, opens a Store on it, calls the store or
 * the load, seed and save functions, and then looks at the file's bytes, at the values a later
 * launch would read and at the captured log. The folder, the log and the environment variable are
 * set up again for every row, so no test sees what another one left. Test keys must also stay out
 * of the log, which several tests check.
 */
#include "core/json_forms.h"
#include "core/log.h"
#include "core/settings_store.h"
#include "fakes/fakes.h"
#include "fakes/log_capture.h"
#include "platform/linux/qsettings_preferences.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace nuvrel;

namespace {

// A real preferences file in a temporary folder, the keyring faked.
struct Store {
    // The order of these members matters: settings works on the two above it, and members are
    // built in the order they are declared and destroyed in reverse.
    QSettingsPreferences prefs;
    FakeCredentialStore creds;
    SettingsStore settings{prefs, creds};
    explicit Store(const QString& path) : prefs(path) {}
};

// The real file, except that the backup keys cannot be written, as on a
// disk that fills up at the wrong moment.
class BackupRefusingPreferences : public PreferencesStore {
public:
    // Keeps only a reference, so the real preferences must outlive this object.
    explicit BackupRefusingPreferences(PreferencesStore& real) : real(real) {}
    bool contains(const QString& key) const override { return real.contains(key); }
    QVariant value(const QString& key) const override { return real.value(key); }
    void setValue(const QString& key, const QVariant& value) override {
        // Remembers the outcome of the latest write only. A later write to another key, or a
        // remove, clears it, so that lastWriteError() speaks of the last operation as the real
        // class would.
        refused = key.contains(".unreadable.");
        if (!refused)
            real.setValue(key, value);
    }
    void remove(const QString& key) override {
        refused = false;
        real.remove(key);
    }
    QStringList childKeys(const QString& group) const override { return real.childKeys(group); }
    std::optional<QString> rawText(const QString& key) const override { return real.rawText(key); }
    // The caller learns of the refusal only here, as setValue returns nothing. It must therefore
    // ask after each write whose success it depends on.
    QString lastWriteError() const override {
        return refused ? QStringLiteral("No space left on device.") : real.lastWriteError();
    }

private:
    PreferencesStore& real;
    bool refused = false;
};

// Reads one persisted property by its key, as the program's code would.
QVariant readProperty(const SettingsStore& s, const QString& key) {
    // The QVariant takes on the getter's own type, QString, bool or QByteArray, which lets
    // typedReads compare types as well as values.
    if (key == "selectedProvider")
        return s.selectedProviderRaw();
    if (key == "customModel")
        return s.customModel();
    if (key == "playNotificationSounds")
        return s.playNotificationSounds();
    if (key == "showNotifications")
        return s.showNotifications();
    if (key == "promptsData")
        return s.promptsData();
    if (key == "selectedPromptId")
        return s.selectedPromptId();
    if (key == "isAutoModeEnabled")
        return s.isAutoModeEnabled();
    if (key == "lastUsedPrompt")
        return s.lastUsedPrompt();
    if (key == "selectedLanguage")
        return s.selectedLanguageRaw();
    if (key == "languagePreferencesData")
        return s.languagePreferencesData();
    // Stops the whole program, so a misspelt key in a table cannot pass as an empty value.
    qFatal("unknown key");
}

// This is how QSettings writes a typed value. Read back it is an int and not text, which serves
// below as a value of the wrong type for every key.
const QByteArray intVariant = "@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)"; // an int, 5

// The arguments go in as they are, so a quote or backslash inside them must already be escaped for
// JSON. All three are filled in by one arg() call, which leaves a %1 inside a name or text
// untouched.
QByteArray promptJson(const QString& id, const QString& name, const QString& text) {
    return QStringLiteral(R"({"id":"%1","name":"%2","text":"%3"})").arg(id, name, text).toUtf8();
}

// Every call makes a new id, so two records for different languages differ in their ids as well.
QByteArray languageJson(const QString& language) {
    return QStringLiteral(
               R"({"id":"%1","language":"%2","includedInCycling":true,"isFavorite":false})")
        .arg(QUuid::createUuid().toString(QUuid::WithoutBraces), language)
        .toUtf8();
}

} // namespace

class TestSettingsStore : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    // Declared before the capture that fills it, so it is still there when the capture is
    // destroyed.
    QStringList log;
    std::optional<LogCapture> capture;

    // The folder in between does not exist at first: a test that opens a Store without calling
    // writeIni starts as a fresh installation does.
    QString path() const { return dir->path() + "/nuvrel/nuvrel.conf"; }

    // The file as a person would write it: the lines go under [General].
    void writeIni(const QByteArray& lines) {
        // QFile creates files but no folders. The file is truncated on opening, so a second call
        // in a test replaces the earlier lines instead of adding to them.
        QDir().mkpath(dir->path() + "/nuvrel");
        QFile f(path());
        // In a helper, QVERIFY returns from the helper alone: the test is marked as failed but its
        // next line still runs.
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("[General]\n" + lines + "\n");
    }
    // A missing file reads as no bytes, so a check that something is absent also passes when there
    // is no file.
    QByteArray fileBytes() const {
        QFile f(path());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return f.readAll();
    }
    // What a later launch reads, straight from the file: a copy under a new
    // name, so QSettings cannot answer from what this process holds in memory.
    QVariant storedValue(const QString& key) {
        // The counter gives every copy a fresh name, as QFile::copy does not overwrite an existing
        // file.
        const QString copy = dir->path() + QStringLiteral("/copy-%1.conf").arg(++copies);
        // Without a file to copy the result is an invalid QVariant, the same as for a key that is
        // not stored.
        if (!QFile::copy(path(), copy))
            return {};
        QSettings s(copy, QSettings::IniFormat);
        return s.value(key);
    }
    int copies = 0;
    bool logMentions(const QString& text) const {
        for (const QString& line : log)
            if (line.contains(text))
                return true;
        return false;
    }

private Q_SLOTS:
    // QtTest calls this before each test function, and for data-driven ones before each row.
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        log.clear();
        capture.emplace(log);
        // A key set in the shell that starts the tests would otherwise turn up in apiKey() and
        // change results.
        qunsetenv("NUVREL_API_KEY");
    }
    // Runs after failed tests too, so a variable set by a test that stopped halfway does not reach
    // the next one. The capture ends first, before the folder is removed.
    void cleanup() {
        capture.reset();
        qunsetenv("NUVREL_API_KEY");
        dir.reset();
    }

    // ---- Typed reads: absent, the key's own type, another type ----

    void typedReads_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("line"); // the value as written in the file; null: absent
        QTest::addColumn<QVariant>("expected");

        // A default-constructed QByteArray is null, while QByteArray("") is empty but not null.
        // typedReads relies on that: null leaves the key out of the file, empty writes the key
        // with nothing after the equals sign.
        const QByteArray absent;
        const QString improve = SettingsStore::defaultLastUsedPrompt;
        struct TextKey {
            const char* key;
            QString fallback;
            const char* stored;
        };
        const TextKey textKeys[] = {
            {"selectedProvider", "OpenAI", "Anthropic"},
            {"customModel", "", "gpt-4o-mini"},
            {"selectedPromptId", "", "0B3C2A9E-5F0D-4B8E-9C1A-2D3E4F5A6B7C"},
            {"lastUsedPrompt", improve, "Shorten this text."},
            {"selectedLanguage", "English", "German"},
        };
        // A text key takes plain text only. An int, a @ByteArray or @Invalid() counts as another
        // type and gives the same fallback as an absent key.
        for (const TextKey& k : textKeys) {
            QTest::addRow("%s absent", k.key) << k.key << absent << QVariant(k.fallback);
            QTest::addRow("%s text", k.key)
                << k.key << QByteArray(k.stored) << QVariant(QString(k.stored));
            QTest::addRow("%s int", k.key) << k.key << intVariant << QVariant(k.fallback);
            QTest::addRow("%s bytes", k.key)
                << k.key << QByteArray("@ByteArray(x)") << QVariant(k.fallback);
            QTest::addRow("%s invalid", k.key)
                << k.key << QByteArray("@Invalid()") << QVariant(k.fallback);
        }
        // QSettings reads an unquoted value with commas as a list of strings. The store must
        // return the typed text instead, down to the two blanks after the comma.
        QTest::newRow("text typed with commas is kept as typed")
            << "lastUsedPrompt" << QByteArray("Fix this,  keep the tone, please")
            << QVariant(QString("Fix this,  keep the tone, please"));
        // Without the C++ escapes the file holds "Fix this, keep \"tone\"": the outer quotes are
        // the file's own and go, the inner ones are part of the text.
        QTest::newRow("quoted text with commas")
            << "lastUsedPrompt" << QByteArray("\"Fix this, keep \\\"tone\\\"\"")
            << QVariant(QString("Fix this, keep \"tone\""));
        // An empty value is still a stored text, so it is returned as it is and not replaced by
        // "OpenAI".
        QTest::newRow("empty text") << "selectedProvider" << QByteArray("") << QVariant(QString());

        struct BoolKey {
            const char* key;
            bool fallback;
        };
        const BoolKey boolKeys[] = {{"playNotificationSounds", true},
                                    {"showNotifications", true},
                                    {"isAutoModeEnabled", false}};
        for (const BoolKey& k : boolKeys) {
            QTest::addRow("%s absent", k.key) << k.key << absent << QVariant(k.fallback);
            // The stored value is the opposite of the fallback, so a getter that ignored the file
            // would fail. For playNotificationSounds the fallback is true and the line says false.
            QTest::addRow("%s own value", k.key)
                << k.key << QByteArray(k.fallback ? "false" : "true") << QVariant(!k.fallback);
            QTest::addRow("%s same as default", k.key)
                << k.key << QByteArray(k.fallback ? "true" : "false") << QVariant(k.fallback);
            // Only the lower-case words true and false count as a bool. QVariant's own conversion
            // would accept several of these others, such as "1" or "yes".
            for (const char* wrong : {"banana", "True", "FALSE", "1", "0", "yes", ""})
                QTest::addRow("%s '%s'", k.key, wrong)
                    << k.key << QByteArray(wrong) << QVariant(k.fallback);
            QTest::addRow("%s int", k.key) << k.key << intVariant << QVariant(k.fallback);
        }

        // These keys hold raw JSON bytes. The program stores them as @ByteArray, but text typed by
        // hand is accepted too and comes back as the bytes that were typed.
        for (const char* key : {"promptsData", "languagePreferencesData"}) {
            QTest::addRow("%s absent", key) << key << absent << QVariant(QByteArray());
            QTest::addRow("%s bytes", key)
                << key << QByteArray("@ByteArray([])") << QVariant(QByteArray("[]"));
            QTest::addRow("%s int", key) << key << intVariant << QVariant(QByteArray());
            QTest::addRow("%s invalid", key)
                << key << QByteArray("@Invalid()") << QVariant(QByteArray());
            QTest::addRow("%s hand text", key)
                << key << QByteArray("[]") << QVariant(QByteArray("[]"));
            // Commas inside and between the objects, the blank before a comma and the escaped
            // quotes must all come back unchanged, or the JSON would no longer parse or would say
            // something else.
            QTest::addRow("%s hand JSON", key)
                << key << QByteArray("[{\"name\":\"a, b\",\"text\":\"c\"} , {\"x\":\"\\\"y\\\"\"}]")
                << QVariant(
                       QByteArray("[{\"name\":\"a, b\",\"text\":\"c\"} , {\"x\":\"\\\"y\\\"\"}]"));
            // A value that is quoted as a whole loses the outer quotes and one level of
            // backslashes, which leaves plain JSON.
            QTest::addRow("%s quoted hand JSON", key)
                << key << QByteArray("\"[{\\\"name\\\":\\\"a, b\\\"}]\"")
                << QVariant(QByteArray(R"([{"name":"a, b"}])"));
            // Bytes beyond ASCII must stay UTF-8. The literals are split before the "e" because it
            // would be read as another digit of the hex escape.
            QTest::addRow("%s hand UTF-8", key) << key
                                                << QByteArray("[\"Gr\xc3\xbc\xc3\x9f"
                                                              "e\"]")
                                                << QVariant(QByteArray("[\"Gr\xc3\xbc\xc3\x9f"
                                                                       "e\"]"));
        }
    }
    void typedReads() {
        QFETCH(QString, key);
        QFETCH(QByteArray, line);
        QFETCH(QVariant, expected);
        // The unrelated line keeps the file in place for the absent rows, so they test a missing
        // key and not a missing file.
        writeIni(line.isNull() ? QByteArray("unrelated=1") : key.toUtf8() + "=" + line);
        const QByteArray before = fileBytes();
        Store store(path());
        const QVariant got = readProperty(store.settings, key);
        // The type is compared on its own first, so a value that only looks right, such as text
        // where bytes are due, cannot pass.
        QCOMPARE(got.metaType(), expected.metaType());
        QCOMPARE(got, expected);
        QCOMPARE(fileBytes(), before); // reading never writes
    }

    // A line typed by hand reads the same before and after the program saves
    // another setting (QSettings rewrites the whole file at every save).
    void handLinesReadTheSameAfterAnotherSave_data() {
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("text with a semicolon")
            << QByteArray("customModel=gpt-4o;mini") << "customModel" << QVariant("gpt-4o;mini");
        // An escape of the form \xe9 stays as typed, backslash included, whereas \n in the next
        // row becomes a line feed, because that is how the program's own line breaks are written.
        QTest::newRow("text with an escape")
            << QByteArray("lastUsedPrompt=caf\\xe9") << "lastUsedPrompt" << QVariant("caf\\xe9");
        QTest::newRow("program's own escapes")
            << QByteArray("lastUsedPrompt=line one\\nline two") << "lastUsedPrompt"
            << QVariant("line one\nline two");
        // The bytes are kept as typed here as well; decoding the escape would give half a
        // surrogate pair, which has no UTF-8 form.
        QTest::newRow("library with an escape") << QByteArray("promptsData=\\xd83d")
                                                << "promptsData" << QVariant(QByteArray("\\xd83d"));
        QTest::newRow("library with commas, QSettings' own form")
            << QByteArray("promptsData=[1, 2]") << "promptsData" << QVariant(QByteArray("[1, 2]"));
        // A part after a comma that starts with "@" makes QSettings read a
        // list of typed values rather than a list of strings.
        QTest::newRow("library with a part starting with @")
            << QByteArray("promptsData=[{\"id\":\"x\",\"@In)\":1}]") << "promptsData"
            << QVariant(QByteArray("[{\"id\":\"x\",\"@In)\":1}]"));
        QTest::newRow("text with a part starting with @")
            << QByteArray("lastUsedPrompt=Reply to, @team") << "lastUsedPrompt"
            << QVariant("Reply to, @team");
        // An open quote runs on over the next line, which is then no key of its own.
        QTest::newRow("line swallowed by an open quote")
            << QByteArray("customModel=a \"b\nlanguagePreferencesData=c\"")
            << "languagePreferencesData" << QVariant(QByteArray());
    }
    // Reads the value three times: before the save, after it in the same store, and in a second
    // store opened on the rewritten file. The inner block ends the first store before the second
    // one opens.
    void handLinesReadTheSameAfterAnotherSave() {
        QFETCH(QByteArray, lines);
        QFETCH(QString, key);
        QFETCH(QVariant, expected);
        writeIni(lines);
        {
            Store store(path());
            QCOMPARE(readProperty(store.settings, key), expected);
            // The raw setter stores any text, even one that names no provider. Here it just has to
            // cause a rewrite of the file.
            store.settings.setSelectedProviderRaw("anthropic");
            QCOMPARE(readProperty(store.settings, key), expected);
        }
        Store later(path());
        QCOMPARE(readProperty(later.settings, key), expected);
        QCOMPARE(later.settings.selectedProviderRaw(), QString("anthropic"));
    }

    // Calls every getter, the API key and the two current choices included, on a path where
    // nothing exists. Neither the file nor its folder may appear, so defaults have to come from
    // memory.
    void readingAFreshInstallationWritesNothing() {
        Store store(path());
        for (const char* key :
             {"selectedProvider", "customModel", "playNotificationSounds", "showNotifications",
              "promptsData", "selectedPromptId", "isAutoModeEnabled", "lastUsedPrompt",
              "selectedLanguage", "languagePreferencesData"})
            readProperty(store.settings, key);
        QCOMPARE(store.settings.apiKey(), QString());
        QCOMPARE(int(store.settings.currentProvider()), int(LLMProvider::openAI));
        QCOMPARE(int(store.settings.currentLanguage()), int(Language::english));
        QVERIFY(!QFile::exists(path()));
        QVERIFY(!QDir(dir->path() + "/nuvrel").exists());
    }

    // ---- Writes: on disk when the setter returns, in the documented form ----

    void writesReachTheFileAtOnce() {
        Store store(path());
        store.settings.setSelectedProviderRaw("Anthropic");
        // The line feed in the searched text ties the check to the end of the line; "Anthropic2"
        // would not pass. Each check comes straight after its setter, so a write put off until
        // later would fail.
        QVERIFY(fileBytes().contains("selectedProvider=Anthropic\n"));
        store.settings.setShowNotifications(false);
        QVERIFY(fileBytes().contains("showNotifications=false\n"));
        store.settings.setAutoModeEnabled(true);
        QVERIFY(fileBytes().contains("isAutoModeEnabled=true\n"));
        store.settings.setPlayNotificationSounds(false);
        QVERIFY(fileBytes().contains("playNotificationSounds=false\n"));
        store.settings.setCustomModel("claude-3-5-haiku-latest");
        QVERIFY(fileBytes().contains("customModel=claude-3-5-haiku-latest\n"));
        store.settings.setLastUsedPrompt("Fix, then shorten.");
        // The comma makes quotes necessary: without them QSettings would read the line back as a
        // list.
        QVERIFY(fileBytes().contains("lastUsedPrompt=\"Fix, then shorten.\"\n"));
        store.settings.setSelectedLanguageRaw("French");
        QVERIFY(fileBytes().contains("selectedLanguage=French\n"));
        store.settings.setSelectedPromptId("ABC");
        QVERIFY(fileBytes().contains("selectedPromptId=ABC\n"));
        store.settings.setPromptsData("[]");
        // Data written by the program carries the @ByteArray form, which tells it apart from JSON
        // typed by hand.
        QVERIFY(fileBytes().contains("promptsData=@ByteArray([])\n"));
        store.settings.setLanguagePreferencesData("[]");
        QVERIFY(fileBytes().contains("languagePreferencesData=@ByteArray([])\n"));
        QVERIFY(fileBytes().startsWith("[General]\n"));

        // A later launch reads every value back with its own type.
        Store later(path());
        QCOMPARE(later.settings.selectedProviderRaw(), QString("Anthropic"));
        QCOMPARE(later.settings.showNotifications(), false);
        QCOMPARE(later.settings.isAutoModeEnabled(), true);
        QCOMPARE(later.settings.playNotificationSounds(), false);
        QCOMPARE(later.settings.customModel(), QString("claude-3-5-haiku-latest"));
        QCOMPARE(later.settings.lastUsedPrompt(), QString("Fix, then shorten."));
        QCOMPARE(later.settings.selectedLanguageRaw(), QString("French"));
        QCOMPARE(later.settings.promptsData(), QByteArray("[]"));
        QCOMPARE(int(later.settings.currentProvider()), int(LLMProvider::anthropic));
        QCOMPARE(int(later.settings.currentLanguage()), int(Language::french));
        QVERIFY(log.isEmpty());
    }

    void aWriteThatCannotReachTheDiskIsLogged() {
        // A folder where the file should be: nothing can be written, not even by root.
        QVERIFY(QDir().mkpath(path()));
        Store store(path());
        store.settings.setShowNotifications(false);
        QVERIFY(logMentions("Error saving \"showNotifications\": "));
        log.clear();
        // The save functions report a failure in one line with a prefix of their own, and the
        // key's general "Error saving" line must not come on top of it.
        savePrompts(store.settings, {Prompt::make("A", "a")});
        QCOMPARE(log.size(), 1);
        QVERIFY(log.first().startsWith("Error saving prompts: "));
        log.clear();
        saveLanguagePreferences(store.settings, {LanguagePreference::make(Language::german)});
        QCOMPARE(log.size(), 1);
        QVERIFY(log.first().startsWith("Error saving language preferences: "));

        // Once the file can be written again, writes land and nothing is reported.
        log.clear();
        // The same store goes on after the folder is gone: an earlier failure must neither block
        // later writes nor be reported again.
        QVERIFY(QDir(path()).removeRecursively());
        store.settings.setAutoModeEnabled(true);
        QVERIFY(log.isEmpty());
        QVERIFY(fileBytes().contains("isAutoModeEnabled=true\n"));
    }

    // The stored text must match a raw value exactly. Anything else gives OpenAI or English, each
    // on its own, so a bad language does not disturb the provider.
    void selectionFallbacks_data() {
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<int>("provider");
        QTest::addColumn<int>("language");
        QTest::newRow("nothing stored")
            << QByteArray() << int(LLMProvider::openAI) << int(Language::english);
        QTest::newRow("lower-case provider") << QByteArray("selectedProvider=anthropic")
                                             << int(LLMProvider::openAI) << int(Language::english);
        QTest::newRow("exact provider") << QByteArray("selectedProvider=Anthropic")
                                        << int(LLMProvider::anthropic) << int(Language::english);
        // Quoted in the file so that the blank at the end is part of the value; unquoted it would
        // be trimmed and the name would match.
        QTest::newRow("blank after provider") << QByteArray("selectedProvider=\"Anthropic \"")
                                              << int(LLMProvider::openAI) << int(Language::english);
        QTest::newRow("no such language") << QByteArray("selectedLanguage=Klingon")
                                          << int(LLMProvider::openAI) << int(Language::english);
        QTest::newRow("lower-case language") << QByteArray("selectedLanguage=french")
                                             << int(LLMProvider::openAI) << int(Language::english);
        QTest::newRow("exact language") << QByteArray("selectedLanguage=Korean")
                                        << int(LLMProvider::openAI) << int(Language::korean);
    }
    void selectionFallbacks() {
        QFETCH(QByteArray, lines);
        QFETCH(int, provider);
        QFETCH(int, language);
        writeIni(lines);
        Store store(path());
        QCOMPARE(int(store.settings.currentProvider()), provider);
        QCOMPARE(int(store.settings.currentLanguage()), language);
    }

    // ---- The library and the language list ----

    void freshInstallation() {
        Store store(path());
        QList<Prompt> prompts;
        QList<LanguagePreference> languages;
        // Loading comes first because seeding acts on the list it is given: it adds the default
        // prompt only when that list is empty.
        loadPrompts(store.settings, prompts);
        seedDefaultPrompt(store.settings, prompts);
        loadLanguagePreferences(store.settings, languages);

        QCOMPARE(prompts.size(), 1);
        QCOMPARE(prompts[0].name, QString("Default Improve"));
        QCOMPARE(prompts[0].text,
                 QString("Improve the following text while maintaining its original meaning."));
        // Seeding also selects the new prompt, by its id in the upper-case form that idText()
        // gives.
        QCOMPARE(store.settings.selectedPromptId(), prompts[0].idText());

        QCOMPARE(languages.size(), 10);
        for (int i = 0; i < 10; ++i) {
            // The default list holds the languages in enum order, so entry 3 is German. Each takes
            // part in cycling, with no favourite and no shortcut.
            QCOMPARE(int(languages[i].language), i);
            QVERIFY(languages[i].includedInCycling);
            QVERIFY(!languages[i].isFavorite);
            QVERIFY(!languages[i].shortcutKeyCode);
        }

        // What a later launch finds on disk.
        const auto storedPrompts = decodePrompts(storedValue("promptsData").toByteArray());
        // Checked before the value is used in the next lines, as reading an empty optional is
        // undefined.
        QVERIFY(storedPrompts.value);
        QCOMPARE(storedPrompts.value->size(), 1);
        QCOMPARE(storedPrompts.value->first().idText(), prompts[0].idText());
        QCOMPARE(storedPrompts.value->first().text, prompts[0].text);
        QCOMPARE(storedValue("selectedPromptId").toString(), prompts[0].idText());
        const auto storedLanguages =
            decodeLanguagePreferences(storedValue("languagePreferencesData").toByteArray());
        QVERIFY(storedLanguages.value);
        QCOMPARE(storedLanguages.value->size(), 10);
        // Comparing the last id shows that the list on disk is the very one in memory and not a
        // second set of defaults with ids of its own.
        QCOMPARE(storedLanguages.value->at(9).id, languages[9].id);

        // English without having been written.
        QCOMPARE(store.settings.selectedLanguageRaw(), QString("English"));
        QVERIFY(!fileBytes().contains("selectedLanguage="));
        QVERIFY(!fileBytes().contains("lastUsedPrompt="));
        QVERIFY(!fileBytes().contains(".unreadable"));
        QVERIFY(log.isEmpty());
    }

    // An empty array is a readable library without prompts. Loading it leaves the selection alone,
    // as there is no prompt to move it to; seeding then adds the default prompt and replaces KEPT
    // with its id.
    void emptyArrayLibrary() {
        writeIni("promptsData=@ByteArray([])\nselectedPromptId=KEPT");
        Store store(path());
        QList<Prompt> prompts;
        loadPrompts(store.settings, prompts);
        QVERIFY(prompts.isEmpty());
        QCOMPARE(store.settings.selectedPromptId(), QString("KEPT"));
        QVERIFY(fileBytes().contains("selectedPromptId=KEPT\n"));

        seedDefaultPrompt(store.settings, prompts);
        QCOMPARE(prompts.size(), 1);
        QCOMPARE(prompts[0].name, QString("Default Improve"));
        QCOMPARE(storedValue("selectedPromptId").toString(), prompts[0].idText());
        const auto stored = decodePrompts(storedValue("promptsData").toByteArray());
        QVERIFY(stored.value);
        QCOMPARE(stored.value->size(), 1);
        QVERIFY(!fileBytes().contains(".unreadable")); // an empty array is readable
        QVERIFY(log.isEmpty());
    }

    // A selection that matches no prompt moves to the first one. Matching is by exact text against
    // the upper-case id, so the lower-case form of the second prompt's id counts as no match and
    // gives index 0.
    void selectedPromptRepair_data() {
        QTest::addColumn<QString>("selected");
        QTest::addColumn<int>("expectedIndex");
        QTest::newRow("stale id") << QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()
                                  << 0;
        QTest::newRow("empty") << QString() << 0;
        QTest::newRow("second prompt kept") << QString("22222222-2222-2222-2222-22222222AAAA") << 1;
        QTest::newRow("lower-case text of the second")
            << QString("22222222-2222-2222-2222-22222222aaaa") << 0;
    }
    void selectedPromptRepair() {
        QFETCH(QString, selected);
        QFETCH(int, expectedIndex);
        // The second id is in lower case on purpose: the selection has to match the id's canonical
        // form, not the text found in the library.
        const QByteArray library =
            "[" + promptJson("11111111-1111-1111-1111-111111111111", "One", "1") + "," +
            promptJson("22222222-2222-2222-2222-22222222aaaa", "Two", "2") + "]";
        // Writes the starting state through the setters. A second store then reads it, so the
        // repair works on what is in the file.
        Store seed(path());
        seed.settings.setPromptsData(library);
        seed.settings.setSelectedPromptId(selected);
        seed.settings.setLastUsedPrompt("My own words");

        Store store(path());
        QList<Prompt> prompts;
        loadPrompts(store.settings, prompts);
        QCOMPARE(prompts.size(), 2);
        QCOMPARE(store.settings.selectedPromptId(), prompts[expectedIndex].idText());
        QCOMPARE(storedValue("selectedPromptId").toString(), prompts[expectedIndex].idText());
        QCOMPARE(storedValue("lastUsedPrompt").toString(), QString("My own words"));
        seedDefaultPrompt(store.settings, prompts); // a library that has prompts is left alone
        QCOMPARE(prompts.size(), 2);
        // Compared as bytes: the lower-case id is still there, so repairing the selection did not
        // rewrite the library.
        QCOMPARE(store.settings.promptsData(), library);
    }

    // The seeded prompt takes its text from lastUsedPrompt when one is stored. The comma in the
    // unquoted line shows that it goes through the same reading as other text typed by hand.
    void usersLastUsedPromptIsSeeded() {
        writeIni("lastUsedPrompt=Translate, then tidy up.");
        Store store(path());
        QList<Prompt> prompts;
        loadPrompts(store.settings, prompts);
        seedDefaultPrompt(store.settings, prompts);
        QCOMPARE(prompts.size(), 1);
        QCOMPARE(prompts[0].text, QString("Translate, then tidy up."));
        QCOMPARE(decodePrompts(storedValue("promptsData").toByteArray()).value->first().text,
                 QString("Translate, then tidy up."));
    }

    void handWrittenLibraryIsReadAsTyped() {
        // Raw JSON typed into the file, without the quoting QSettings would add.
        writeIni(
            "promptsData=[" +
            promptJson("11111111-1111-1111-1111-111111111111", "Mine, yours", "Say \\\"hi\\\"") +
            "]");
        Store store(path());
        QList<Prompt> prompts;
        loadPrompts(store.settings, prompts);
        seedDefaultPrompt(store.settings, prompts);
        QCOMPARE(prompts.size(), 1);
        QCOMPARE(prompts[0].name, QString("Mine, yours"));
        QCOMPARE(prompts[0].text, QString("Say \"hi\""));
        // No selection was stored, so loading chose the first prompt of the typed library.
        QCOMPARE(store.settings.selectedPromptId(),
                 QString("11111111-1111-1111-1111-111111111111"));
        QVERIFY(log.isEmpty());
        QVERIFY(!fileBytes().contains(".unreadable"));
    }

    // The store must look at the file again at each read and not trust what it held in memory,
    // since a person may edit the file between two reads.
    void handEditsWhileRunningAreReadAtOnce() {
        Store store(path());
        store.settings.setShowNotifications(false);
        // The person edits the file while Nuvrel runs.
        writeIni("showNotifications=true\npromptsData=[" +
                 promptJson("33333333-3333-3333-3333-333333333333", "Edited, live", "t") + "]");
        const QByteArray edited = fileBytes();
        QCOMPARE(store.settings.showNotifications(), true);
        QCOMPARE(fileBytes(), edited); // seen without being rewritten

        QList<Prompt> prompts;
        loadPrompts(store.settings, prompts);
        QCOMPARE(prompts.size(), 1);
        QCOMPARE(prompts[0].name, QString("Edited, live"));
        // Other writes rewrite the file; the typed library still reads as typed.
        store.settings.setAutoModeEnabled(true);
        // The save above made QSettings write the whole file anew, with the typed JSON in whatever
        // form it chooses. Reading must still give the JSON as it was typed.
        QCOMPARE(decodePrompts(store.settings.promptsData()).value->first().name,
                 QString("Edited, live"));
        // Once Nuvrel writes the library itself, its own bytes are what counts.
        prompts.append(Prompt::make("Added", "a"));
        // From here on the key holds bytes written by the program. If the store still preferred
        // the text it had seen typed, the count would stay at 1.
        savePrompts(store.settings, prompts);
        QCOMPARE(decodePrompts(store.settings.promptsData()).value->size(), 2);
        QCOMPARE(decodePrompts(storedValue("promptsData").toByteArray()).value->size(), 2);
        QVERIFY(log.isEmpty());

        // A file removed by hand reads as a fresh installation.
        QVERIFY(QFile::remove(path()));
        // It was set to true above, so false here can only be the default for a missing file.
        QCOMPARE(store.settings.isAutoModeEnabled(), false);
        QVERIFY(store.settings.promptsData().isEmpty());
        QVERIFY(!QFile::exists(path()));
    }

    void languageSelectionRepair_data() {
        QTest::addColumn<QByteArray>("selectedLine");
        QTest::addColumn<QString>("expected");
        // The stored list has French and German only. English is not among them, so the selection
        // moves to the first entry; a missing selection reads as English and is treated alike.
        QTest::newRow("English selected") << QByteArray("selectedLanguage=English") << "French";
        QTest::newRow("nothing selected") << QByteArray() << "French";
        QTest::newRow("empty text") << QByteArray("selectedLanguage=") << "French";
        // A selection that is in the list is kept, although it is not the first.
        QTest::newRow("German kept") << QByteArray("selectedLanguage=German") << "German";
    }
    void languageSelectionRepair() {
        QFETCH(QByteArray, selectedLine);
        QFETCH(QString, expected);
        writeIni("languagePreferencesData=[" + languageJson("French") + "," +
                 languageJson("German") + "]\n" + selectedLine);
        Store store(path());
        QList<LanguagePreference> languages;
        loadLanguagePreferences(store.settings, languages);
        QCOMPARE(languages.size(), 2);
        QCOMPARE(store.settings.selectedLanguageRaw(), expected);
        // The repair reaches the file and not just memory, so a later launch starts with the same
        // language.
        QCOMPARE(storedValue("selectedLanguage").toString(), expected);
        QCOMPARE(int(store.settings.currentLanguage()), int(*Language::fromRawValue(expected)));
    }

    // An empty list is valid data: it is not filled with defaults, gives no entry to move the
    // selection to, and causes no write.
    void emptyArrayLanguageList() {
        writeIni("languagePreferencesData=@ByteArray([])\nselectedLanguage=Korean");
        const QByteArray before = fileBytes();
        Store store(path());
        QList<LanguagePreference> languages;
        loadLanguagePreferences(store.settings, languages);
        QVERIFY(languages.isEmpty());
        QCOMPARE(store.settings.selectedLanguageRaw(), QString("Korean"));
        QCOMPARE(fileBytes(), before);
    }

    // With no list stored, loading writes the ten defaults but leaves the selection's text alone,
    // even though it names no language. currentLanguage() still gives English, so callers get a
    // usable value.
    void unrepairedLanguageText() {
        writeIni("selectedLanguage=Klingon");
        Store store(path());
        QList<LanguagePreference> languages;
        loadLanguagePreferences(store.settings, languages);
        QCOMPARE(languages.size(), 10);
        QVERIFY(
            decodeLanguagePreferences(storedValue("languagePreferencesData").toByteArray()).value);
        QCOMPARE(store.settings.selectedLanguageRaw(), QString("Klingon"));
        QCOMPARE(storedValue("selectedLanguage").toString(), QString("Klingon"));
        QCOMPARE(int(store.settings.currentLanguage()), int(Language::english));
    }

    // ---- Unreadable data: kept under a backup key before it is replaced ----

    void unreadableLibraryIsKeptThenReplaced_data() {
        QTest::addColumn<QByteArray>("line");
        // Holds the type as well as the value: bytes and hand-typed JSON are kept as QByteArray,
        // the int as text.
        QTest::addColumn<QVariant>("kept");
        // Says whether loading reports an error. The int does not count as library data at all, so
        // loading sees an absent key and logs nothing, yet the value is still kept when it is
        // replaced.
        QTest::addColumn<bool>("loadError");
        QTest::newRow("not JSON") << QByteArray("@ByteArray(not json)")
                                  << QVariant(QByteArray("not json")) << true;
        QTest::newRow("an object") << QByteArray("\"@ByteArray({\\\"a\\\":1})\"")
                                   << QVariant(QByteArray("{\"a\":1}")) << true;
        QTest::newRow("prompt without text")
            << QByteArray(R"([{"id":"11111111-1111-1111-1111-111111111111","name":"n"}])")
            << QVariant(QByteArray(R"([{"id":"11111111-1111-1111-1111-111111111111","name":"n"}])"))
            << true;
        QTest::newRow("hand text, commas and quotes")
            << QByteArray(R"([{"name":"a, b", oops}])")
            << QVariant(QByteArray(R"([{"name":"a, b", oops}])")) << true;
        // QSettings writes an int as its digits.
        QTest::newRow("another type") << intVariant << QVariant(QString("5")) << false;
    }
    void unreadableLibraryIsKeptThenReplaced() {
        QFETCH(QByteArray, line);
        QFETCH(QVariant, kept);
        QFETCH(bool, loadError);
        // The stale selection belongs to the unreadable library; with no prompts loaded there is
        // nothing to move it to until seeding.
        writeIni("promptsData=" + line + "\nselectedPromptId=OLD");
        Store store(path());
        QList<Prompt> prompts;
        loadPrompts(store.settings, prompts);
        QVERIFY(prompts.isEmpty());
        QCOMPARE(logMentions("Error loading prompts: "), loadError);
        QVERIFY(
            !fileBytes().contains("promptsData.unreadable.1")); // not yet replaced, not yet copied

        // Seeding saves the library and so replaces the unreadable value. The copy has to be made
        // in that save, as the old value is gone afterwards.
        seedDefaultPrompt(store.settings, prompts);
        QCOMPARE(prompts.size(), 1);
        const QVariant backup = storedValue("promptsData.unreadable.1");
        QCOMPARE(backup.metaType(), kept.metaType());
        QCOMPARE(backup, kept);
        const auto stored = decodePrompts(storedValue("promptsData").toByteArray());
        QVERIFY(stored.value);
        QCOMPARE(stored.value->first().name, QString("Default Improve"));
        // The log names the backup key, so a person can find the old data in the file.
        QVERIFY(logMentions("\"promptsData.unreadable.1\""));

        // Later saves of a readable library leave the copy alone.
        log.clear();
        prompts.append(Prompt::make("Second", "2"));
        savePrompts(store.settings, prompts);
        QCOMPARE(storedValue("promptsData.unreadable.1"), kept);
        QVERIFY(log.isEmpty());
    }

    void unreadableLanguageListIsKeptUntilTheNextSave() {
        // In the file this is a quoted @ByteArray whose JSON has a language that does not exist
        // and no other members, so the whole list is refused.
        writeIni("languagePreferencesData=\"@ByteArray([{\\\"language\\\":\\\"Elvish\\\"}])\"");
        const QByteArray before = fileBytes();
        Store store(path());
        QList<LanguagePreference> languages;
        loadLanguagePreferences(store.settings, languages);
        QCOMPARE(log.size(), 1);
        QVERIFY(log.first().startsWith("Error loading language preferences: "));
        // The user still gets a full list to work with, although what is stored cannot be read.
        QCOMPARE(languages.size(), 10);
        QCOMPARE(fileBytes(), before); // defaults in memory only

        log.clear();
        // Changes one entry so that the stored list can be told from plain defaults below.
        languages[3].isFavorite = true;
        saveLanguagePreferences(store.settings, languages);
        QCOMPARE(storedValue("languagePreferencesData.unreadable.1").toByteArray(),
                 QByteArray("[{\"language\":\"Elvish\"}]"));
        const auto stored =
            decodeLanguagePreferences(storedValue("languagePreferencesData").toByteArray());
        QVERIFY(stored.value);
        QVERIFY(stored.value->at(3).isFavorite);
        // The one line is about the copy; the save itself went through and adds no error.
        QCOMPARE(log.size(), 1);
        QVERIFY(log.first().contains("\"languagePreferencesData.unreadable.1\""));
    }

    // Each unreadable value gets a copy of its own, up to five; a sixth
    // makes room by dropping the oldest. The program hears of each
    // replacement once, with the key its copy is under.
    void unreadableValuesAreNumbered_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("what");
        QTest::newRow("library") << "promptsData"
                                 << "prompt library";
        QTest::newRow("languages") << "languagePreferencesData"
                                   << "language preferences";
    }
    void unreadableValuesAreNumbered() {
        QFETCH(QString, key);
        QFETCH(QString, what);
        Store store(path());
        QStringList told;
        // Collects what the program is told, the name of the data and the key of its copy, as one
        // text per call.
        store.settings.onUnreadableReplaced = [&told](const QString& w, const QString& copy) {
            told << w + QStringLiteral(": ") + copy;
        };
        auto save = [&] {
            if (key == QLatin1String("promptsData"))
                savePrompts(store.settings, {Prompt::make("A", "a")});
            else
                saveLanguagePreferences(store.settings,
                                        {LanguagePreference::make(Language::french)});
        };
        for (int i = 1; i <= 7; ++i) {
            // Cut off in the middle, so it is no valid JSON, and numbered, so that the copies can
            // be told apart at the end.
            const QByteArray broken = "[{\"broken\": " + QByteArray::number(i);
            // Written past the settings store, as a hand edit would be; the store finds the broken
            // value only when it next saves.
            store.prefs.setValue(key, broken);
            save();
            QCOMPARE(told.size(), i);
            // The first five values get the numbers 1 to 5. From the sixth on the older copies
            // move down by one and the newest is always under 5, so for i = 7 the text ends in
            // ".unreadable.5".
            QCOMPARE(told.last(),
                     QStringLiteral("%1: %2.unreadable.%3").arg(what, key).arg(std::min(i, 5)));
            QVERIFY(
                logMentions(QStringLiteral("\"%1.unreadable.%2\"").arg(key).arg(std::min(i, 5))));
            // Saving what is readable now keeps no copy and tells nothing.
            save();
            QCOMPARE(told.size(), i);
        }
        // After seven values the copies of 1 and 2 are gone, so copy n holds value n + 2: copy 1
        // has 3 and copy 5 has 7.
        for (int n = 1; n <= 5; ++n)
            QCOMPARE(storedValue(QStringLiteral("%1.unreadable.%2").arg(key).arg(n)).toByteArray(),
                     "[{\"broken\": " + QByteArray::number(n + 2));
        // There is neither a sixth copy nor one without a number.
        QVERIFY(!storedValue(key + QStringLiteral(".unreadable.6")).isValid());
        QVERIFY(!storedValue(key + QStringLiteral(".unreadable")).isValid());
    }

    // The copy comes first and must be confirmed. When it fails the save gives up, reports one
    // error that names the backup key, and leaves the old value as it was.
    void unreadableDataIsNotReplacedWhenItsCopyCannotBeWritten() {
        writeIni("promptsData=@ByteArray(broken)");
        QSettingsPreferences real(path());
        BackupRefusingPreferences prefs(real);
        // Built by hand instead of with Store, because the settings must go through the refusing
        // wrapper while the file itself stays real.
        FakeCredentialStore creds;
        SettingsStore settings(prefs, creds);
        savePrompts(settings, {Prompt::make("A", "a")});
        QCOMPARE(log.size(), 1);
        QVERIFY(log.first().startsWith("Error saving prompts: "));
        QVERIFY(log.first().contains("\"promptsData.unreadable.1\""));
        QCOMPARE(storedValue("promptsData").toByteArray(), QByteArray("broken"));
    }

    // ---- The API key (keyring faked here; the real one has its own tests) ----

    void legacyPlainKeyMovesIntoTheKeyring() {
        writeIni("apiKey=sk-legacy-0123456789\nshowNotifications=false");
        Store store(path());
        store.settings.migrateLegacyApiKey();
        QCOMPARE(store.creds.secret.value_or(QString()), QString("sk-legacy-0123456789"));
        QCOMPARE(store.settings.apiKey(), QString("sk-legacy-0123456789"));
        // The plain key goes from the file once the keyring has it, and the setting beside it
        // stays.
        QVERIFY(!fileBytes().contains("sk-legacy"));
        QVERIFY(!fileBytes().contains("apiKey"));
        QVERIFY(fileBytes().contains("showNotifications=false"));
        // The log may tell that a key was moved but must not contain any of it.
        QVERIFY(!log.join('\n').contains("sk-legacy"));
        QVERIFY(logMentions("Moved the API key"));

        // It replaces an item already there.
        writeIni("apiKey=sk-newer");
        // A new store has an empty fake keyring, so the older item is put in by hand before the
        // move.
        Store next(path());
        next.creds.secret = "sk-older";
        next.settings.migrateLegacyApiKey();
        QCOMPARE(next.creds.secret.value_or(QString()), QString("sk-newer"));
        QVERIFY(!fileBytes().contains("sk-newer"));
    }

    void legacyPlainKeyStaysWhileTheKeyringCannotTakeIt() {
        writeIni("apiKey=sk-legacy-0123456789");
        // Each pass stands for one launch, with a store and a fake keyring of its own; that is why
        // the count of writes is 1 both times and not 2.
        for (int launch = 1; launch <= 2; ++launch) {
            Store store(path());
            store.creds.available = false;
            store.settings.migrateLegacyApiKey();
            QCOMPARE(store.creds.writes, 1); // tried at every launch
            // The plain key may be removed only after the keyring took it, or the only copy would
            // be lost. Until then apiKey() goes on using it.
            QVERIFY(fileBytes().contains("apiKey=sk-legacy-0123456789"));
            QCOMPARE(store.settings.apiKey(), QString("sk-legacy-0123456789"));
            QVERIFY(logMentions("Could not move the API key"));
            QVERIFY(logMentions("no keyring"));
            QVERIFY(!log.join('\n').contains("sk-legacy"));
            log.clear();
        }
        // Here the fake keyring is available, and the same call completes the move without any
        // further step.
        Store fixed(path());
        fixed.settings.migrateLegacyApiKey();
        QCOMPARE(fixed.creds.secret.value_or(QString()), QString("sk-legacy-0123456789"));
        QVERIFY(!fileBytes().contains("sk-legacy"));
    }

    // An empty value is no key: it must not reach the keyring, where it could replace a real one,
    // and the file stays byte for byte the same.
    void emptyOrNoLegacyKeyIsLeftAlone() {
        writeIni("apiKey=\nselectedProvider=Anthropic");
        const QByteArray before = fileBytes();
        Store store(path());
        store.settings.migrateLegacyApiKey();
        QCOMPARE(store.creds.writes, 0);
        QCOMPARE(fileBytes(), before);
        QVERIFY(log.isEmpty());
    }

    void apiKeySources_data() {
        QTest::addColumn<int>("keyring"); // 0 item "sk-ring", 1 no item, 2 unavailable
        QTest::addColumn<QString>("plain");
        QTest::addColumn<QString>("environment");
        QTest::addColumn<QString>("expected");
        // The rows fix the order of the sources: the keyring item, then the plain key in the file,
        // then the environment variable, then nothing.
        QTest::newRow("keyring wins") << 0 << "sk-plain"
                                      << "sk-env"
                                      << "sk-ring";
        QTest::newRow("no item: environment") << 1 << ""
                                              << "sk-env"
                                              << "sk-env";
        QTest::newRow("no keyring: environment") << 2 << ""
                                                 << "sk-env"
                                                 << "sk-env";
        // The plain key also wins over the environment, since the keyring could not take it and it
        // is still the key the user saved.
        QTest::newRow("no keyring: plain key left behind") << 2 << "sk-plain"
                                                           << "sk-env"
                                                           << "sk-plain";
        QTest::newRow("no item: plain key left behind") << 1 << "sk-plain"
                                                        << ""
                                                        << "sk-plain";
        QTest::newRow("nothing anywhere") << 1 << ""
                                          << ""
                                          << "";
        QTest::newRow("no keyring, nothing else") << 2 << ""
                                                  << ""
                                                  << "";
    }
    void apiKeySources() {
        QFETCH(int, keyring);
        QFETCH(QString, plain);
        QFETCH(QString, environment);
        QFETCH(QString, expected);
        // The file is written in every row, so that comparing its bytes below shows reading has
        // changed nothing.
        writeIni(plain.isEmpty() ? QByteArray("x=1") : "apiKey=" + plain.toUtf8());
        if (!environment.isEmpty())
            qputenv("NUVREL_API_KEY", environment.toUtf8());
        const QByteArray before = fileBytes();
        Store store(path());
        if (keyring == 0)
            store.creds.secret = "sk-ring";
        store.creds.available = keyring != 2;
        // Read twice on purpose: the log count at the end would be 2 if the unavailable keyring
        // were reported at each read.
        QCOMPARE(store.settings.apiKey(), expected);
        QCOMPARE(store.settings.apiKey(), expected);
        QCOMPARE(store.creds.writes, 0);
        QCOMPARE(fileBytes(), before);
        // Every key in the table starts with "sk-", so this one search covers all the sources.
        QVERIFY(!log.join('\n').contains("sk-"));
        // An unavailable keyring is said once, not at every read.
        QCOMPARE(log.size(), keyring == 2 ? 1 : 0);
    }

    // A stored endpoint's key is its own item's, and only that: neither the
    // public key nor its stand-ins (a plain key, NUVREL_API_KEY) go there.
    void endpointKeysStandAlone_data() {
        QTest::addColumn<QString>("endpointKey"); // empty: no item
        QTest::addColumn<QString>("expected");
        QTest::newRow("its own item") << "sk-router"
                                      << "sk-router";
        QTest::newRow("no item of its own") << ""
                                            << "";
    }
    void endpointKeysStandAlone() {
        QFETCH(QString, endpointKey);
        QFETCH(QString, expected);
        // All three other sources are filled, so any fall back to one of them would show as a
        // wrong key in the row without an item.
        writeIni("apiKey=sk-plain\nopenaiBaseURL=https://openrouter.ai/api/v1/");
        qputenv("NUVREL_API_KEY", "sk-env");
        Store store(path());
        store.creds.secret = "sk-ring";
        // The account name is the stored address without its last slash, after the prefix
        // "endpoint:".
        const QString account = "endpoint:https://openrouter.ai/api/v1";
        if (!endpointKey.isEmpty())
            store.creds.otherSecrets.insert(account, endpointKey);
        QCOMPARE(store.settings.apiKeyAccount(), account);
        QCOMPARE(store.settings.apiKey(), expected);
        // One read of one account: the public key's item is not even looked up.
        QCOMPARE(store.creds.readAccounts, QStringList{account});
        // Setting and removing it touch that item alone.
        QVERIFY(store.settings.setApiKey(" sk-typed ").ok);
        QCOMPARE(store.creds.otherSecrets.value(account), QString("sk-typed"));
        QVERIFY(store.settings.setApiKey(QString()).ok);
        QVERIFY(!store.creds.otherSecrets.contains(account));
        QCOMPARE(store.creds.secret, std::optional<QString>("sk-ring"));
        // The plain key left behind is the public key's: it stays.
        QVERIFY(fileBytes().contains("sk-plain"));
        qunsetenv("NUVREL_API_KEY");
    }

    // There is no fall back to the plain file: without a keyring the key is not kept anywhere, the
    // caller gets an error to show, and the one log line leaves the key out.
    void settingTheKeyWithoutAKeyringFails() {
        Store store(path());
        store.creds.available = false;
        const CredentialStore::WriteResult result = store.settings.setApiKey("sk-new-0123456789");
        QVERIFY(!result.ok);
        QVERIFY(!result.error.isEmpty());
        QCOMPARE(log.size(), 1);
        QVERIFY(log.first().contains("no keyring"));
        QVERIFY(!log.first().contains("sk-new"));
        QVERIFY(!fileBytes().contains("sk-new"));
        QCOMPARE(store.settings.apiKey(), QString());
    }

    void settingTheKeyRetiresAPlainKey_data() {
        QTest::addColumn<QString>("key");
        QTest::newRow("new key") << "sk-new";
        QTest::newRow("no key") << "";
    }
    // A successful setApiKey also removes a plain key left in the file. Otherwise, after the user
    // cleared the key, the old one would come back as the next source.
    void settingTheKeyRetiresAPlainKey() {
        QFETCH(QString, key);
        writeIni("apiKey=sk-plain");
        Store store(path());
        // Unavailable at first, so the migration leaves the plain key behind; then available, so
        // that setApiKey can succeed.
        store.creds.available = false;
        store.settings.migrateLegacyApiKey(); // stays: no keyring yet
        store.creds.available = true;
        QVERIFY(store.settings.setApiKey(key).ok);
        QVERIFY(!fileBytes().contains("sk-plain"));
        // Holds for both rows: the new key is read back, and with an empty one nothing is left to
        // read.
        QCOMPARE(store.settings.apiKey(), key);
    }

    // ---- Blanks around a key, control characters inside it ----

    void keysAreTrimmedWhenRead_data() {
        QTest::addColumn<int>("source"); // 0 keyring, 1 plain key in the file, 2 environment
        QTest::addColumn<QString>("stored");
        QTest::newRow("keyring, echo's line feed") << 0 << "sk-ring-0123456789\n";
        QTest::newRow("keyring, blanks and CR LF") << 0 << "  sk-ring-0123456789 \r\n";
        QTest::newRow("keyring, tab before") << 0 << "\tsk-ring-0123456789";
        QTest::newRow("plain key with blanks") << 1 << "  sk-ring-0123456789  ";
        QTest::newRow("environment, line feed") << 2 << "sk-ring-0123456789\n";
    }
    void keysAreTrimmedWhenRead() {
        QFETCH(int, source);
        QFETCH(QString, stored);
        // Quoted so that the blanks at the ends belong to the value; otherwise reading the file
        // would drop them and the row would test nothing.
        writeIni(source == 1 ? "apiKey=\"" + stored.toUtf8() + "\"" : QByteArray("x=1"));
        if (source == 2)
            qputenv("NUVREL_API_KEY", stored.toUtf8());
        Store store(path());
        if (source == 0)
            store.creds.secret = stored;
        // All rows hold the same key with different blanks around it, so one expected text is
        // enough. A line feed left at the end would otherwise become part of the key that is sent.
        QCOMPARE(store.settings.apiKey(), QStringLiteral("sk-ring-0123456789"));
    }

    // Trimming comes before the check for an empty key, so an item of blanks does not hide the
    // environment variable.
    void aBlankKeyringItemCountsAsNone() {
        Store store(path());
        store.creds.secret = " \n";
        qputenv("NUVREL_API_KEY", "sk-env-0123456789");
        QCOMPARE(store.settings.apiKey(), QStringLiteral("sk-env-0123456789"));
    }

    // The keyring gets the trimmed text, so other readers of the item need no trimming of their
    // own.
    void keysAreTrimmedWhenSaved() {
        Store store(path());
        QVERIFY(store.settings.setApiKey(" sk-typed-0123456789\n").ok);
        QCOMPARE(store.creds.secret, std::optional<QString>("sk-typed-0123456789"));
    }

    // Blanks at the ends are trimmed away, but a control character in the middle means the text is
    // no single key, so it is refused and not repaired.
    void aKeyWithAControlCharacterIsRefused_data() {
        QTest::addColumn<QString>("typed");
        QTest::newRow("line feed inside") << "sk-one\nsk-two";
        QTest::newRow("carriage return inside") << "sk-one\rtwo";
        QTest::newRow("tab inside") << "sk-one\ttwo";
        // Joined from parts because a C string literal would end at the NUL and the row would test
        // just "sk-one".
        QTest::newRow("NUL inside") << QStringLiteral("sk-one") + QChar(0) + "two";
        QTest::newRow("escape inside") << "sk-one\x1b[2Jtwo";
        // U+2028 is a line separator and not a control character by its Unicode category, so a
        // test for control characters alone would let it through.
        QTest::newRow("line separator inside") << QStringLiteral("sk-one\u2028two");
    }
    void aKeyWithAControlCharacterIsRefused() {
        QFETCH(QString, typed);
        Store store(path());
        store.creds.secret = "sk-old-0123456789";
        const CredentialStore::WriteResult result = store.settings.setApiKey(typed);
        QVERIFY(!result.ok);
        QCOMPARE(result.error,
                 QStringLiteral("The API key contains a line break or control character."));
        // The keyring never saw it, and the key stored before is kept.
        QCOMPARE(store.creds.writes, 0);
        QCOMPARE(store.settings.apiKey(), QStringLiteral("sk-old-0123456789"));
        // Every row starts with "sk-one", so this shows that the refused text is not logged
        // either.
        QVERIFY(!log.join('\n').contains("sk-one"));
    }
};

// Runs with a QCoreApplication and no GUI, so the tests need no display; QSettings and the files
// are all they use.
QTEST_GUILESS_MAIN(TestSettingsStore)
#include "test_settings_store.moc"
