/*
 * Checks the core value types, the grapheme helpers and the JSON codecs of prompts and language
 * preferences. A slot ending in _data fills a table, and QtTest then runs the slot of the same
 * name once per row, which fetches its cells by column name. Enum results travel as int, with -1
 * for no match, so one column can hold both outcomes. The slots share no state, so each can be run
 * alone or in another order.
 */
#include "core/json_forms.h"
#include "core/log.h"
#include "core/types.h"

#include <QJsonDocument>
#include <QTextBoundaryFinder>
#include <QtTest>

using namespace nuvrel;

// QtTest finds the tests through the meta-object: a function moved out of the private slots would
// still compile but would no longer run.
class TestCoreTypes : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Raw values match exactly: another letter case, a blank at the end or empty text gives no
    // provider.
    void providerFromRawValue_data() {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<int>("expected"); // -1: none
        QTest::newRow("OpenAI") << "OpenAI" << int(LLMProvider::openAI);
        QTest::newRow("Anthropic") << "Anthropic" << int(LLMProvider::anthropic);
        QTest::newRow("lower openai") << "openai" << -1;
        QTest::newRow("lower anthropic") << "anthropic" << -1;
        QTest::newRow("blank after") << "OpenAI " << -1;
        QTest::newRow("empty") << "" << -1;
    }
    void providerFromRawValue() {
        QFETCH(QString, raw);
        QFETCH(int, expected);
        // An empty result becomes -1 below, so a failed comparison prints two plain numbers.
        const auto p = LLMProvider::fromRawValue(raw);
        QCOMPARE(p ? int(*p) : -1, expected);
    }

    void languageFromRawValue_data() {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<int>("expected");
        const QStringList names{"English",  "Spanish", "French",     "German",  "Italian",
                                "Japanese", "Chinese", "Portuguese", "Russian", "Korean"};
        // The position in the list is also the expected enum value, so the list must keep the
        // enum's order: "French" is at index 2, so int(Language::french) must be 2.
        for (int i = 0; i < names.size(); ++i)
            QTest::newRow(qPrintable(names[i])) << names[i] << i;
        QTest::newRow("lower english") << "english" << -1;
        QTest::newRow("blank before") << " English" << -1;
        QTest::newRow("blank after") << "English " << -1;
    }
    void languageFromRawValue() {
        QFETCH(QString, raw);
        QFETCH(int, expected);
        const auto l = Language::fromRawValue(raw);
        QCOMPARE(l ? int(*l) : -1, expected);
        // Only a match has a raw value to give back, and that must be the very text it was found
        // by.
        if (l)
            QCOMPARE(l->rawValue(), raw);
    }

    // Position matters here, as code that walks allCases() gets the cases in this order. Joining
    // the names lets one comparison check their number, spelling and order together.
    void allCasesInDeclarationOrder() {
        QCOMPARE(LLMProvider::allCases().size(), 2);
        QCOMPARE(LLMProvider::allCases().first().rawValue(), QStringLiteral("OpenAI"));
        QStringList names;
        for (Language l : Language::allCases())
            names << l.rawValue();
        QCOMPARE(names.join(','), QStringLiteral("English,Spanish,French,German,Italian,Japanese,"
                                                 "Chinese,Portuguese,Russian,Korean"));
    }

    // The accepted form is 36 characters: 8-4-4-4-12 hex digits with hyphens, in either letter
    // case. The all-zero id is valid although QUuid calls it null, so a parser that tested the
    // result with isNull() would fail that row.
    void idParsing_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("upper") << "0F8FAD5B-D9CB-469F-A165-70867728950E" << true;
        QTest::newRow("lower") << "0f8fad5b-d9cb-469f-a165-70867728950e" << true;
        QTest::newRow("all zero") << "00000000-0000-0000-0000-000000000000" << true;
        // QUuid itself reads this form, so parseIdText has to be stricter than a plain QUuid
        // conversion.
        QTest::newRow("braces") << "{0F8FAD5B-D9CB-469F-A165-70867728950E}" << false;
        QTest::newRow("no hyphens") << "0F8FAD5BD9CB469FA16570867728950E" << false;
        QTest::newRow("short") << "0F8FAD5B-D9CB-469F-A165-70867728950" << false;
        QTest::newRow("not hex") << "0F8FAD5B-D9CB-469F-A165-70867728950G" << false;
        QTest::newRow("trailing blank") << "0F8FAD5B-D9CB-469F-A165-70867728950E " << false;
        QTest::newRow("empty") << "" << false;
    }
    void idParsing() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        const auto id = parseIdText(text);
        QCOMPARE(id.has_value(), valid);
        // Whatever the case of the input, the canonical text is upper case; the "lower" row is the
        // one that shows it.
        if (valid)
            QCOMPARE(canonicalIdText(*id), text.toUpper());
    }

    // A copy keeps its id and stays equal after its name and text change, while a second make()
    // with the same name and text gives another id and so an unequal prompt.
    void promptEqualityIsById() {
        Prompt a = Prompt::make("one", "x");
        Prompt b = a;
        b.name = "two";
        b.text = "y";
        QVERIFY(a == b);
        QVERIFY(!(a == Prompt::make("one", "x")));
    }

    // Decoding accepts a lower-case id and an unknown member. Encoding then writes the id in upper
    // case, drops "extra" and puts no blanks between the parts, which the byte comparison at the
    // end pins down.
    void promptRoundTripIsCompactAndUpperCase() {
        const QByteArray in =
            R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"N","text":"T","extra":1}])";
        const auto parsed = decodePrompts(in);
        QVERIFY2(parsed.value.has_value(), qPrintable(parsed.error));
        QCOMPARE(parsed.value->size(), 1);
        QVERIFY(parsed.value->first().idText() !=
                QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
        QCOMPARE(
            encodePrompts(*parsed.value),
            QByteArray(R"([{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"N","text":"T"}])"));
    }

    // One bad element spoils the list. Several rows put a good record before the bad one, so a
    // decoder that returned the part it could read would fail here.
    void badListsFailWhole_data() {
        QTest::addColumn<QByteArray>("json");
        const QByteArray good =
            R"({"id":"00000000-0000-0000-0000-000000000000","name":"a","text":"b"})";
        QTest::newRow("missing text") << QByteArray(
            "[" + good + R"(,{"id":"00000000-0000-0000-0000-000000000001","name":"a"}])");
        QTest::newRow("name not string")
            << QByteArray(R"([{"id":"00000000-0000-0000-0000-000000000000","name":1,"text":"b"}])");
        QTest::newRow("bad id") << QByteArray("[" + good +
                                              R"(,{"id":"nope","name":"a","text":"b"}])");
        QTest::newRow("element not object") << QByteArray("[" + good + ",3]");
        QTest::newRow("not an array") << good;
        QTest::newRow("not json") << QByteArray("[{");
        // No bytes at all is an error, not an empty list; an empty list has to be written as [].
        QTest::newRow("empty bytes") << QByteArray();
    }
    // A failure must leave the value empty and give some error text, since callers log that text.
    void badListsFailWhole() {
        QFETCH(QByteArray, json);
        const auto parsed = decodePrompts(json);
        QVERIFY(!parsed.value.has_value());
        QVERIFY(!parsed.error.isEmpty());
    }

    void languagePreferenceRecords_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QByteArray>("written"); // when valid
        // Left without its closing brace, so that a row can add a member before closing the
        // object.
        const QByteArray head =
            R"({"id":"00000000-0000-0000-0000-00000000000A","language":"French","includedInCycling":true,"isFavorite":false)";
        QTest::newRow("no code") << QByteArray(head + "}") << true << QByteArray(head + "}");
        // A null code reads as no code, and the member is then left out when written rather than
        // written as null.
        QTest::newRow("null code")
            << QByteArray(head + R"(,"shortcutKeyCode":null})") << true << QByteArray(head + "}");
        QTest::newRow("code 49") << QByteArray(head + R"(,"shortcutKeyCode":49})") << true
                                 << QByteArray(head + R"(,"shortcutKeyCode":49})");
        // 9007199254740993 is the first whole number a double cannot hold; a codec that went
        // through double would write 9007199254740992.
        QTest::newRow("2^53+1") << QByteArray(head + R"(,"shortcutKeyCode":9007199254740993})")
                                << true
                                << QByteArray(head + R"(,"shortcutKeyCode":9007199254740993})");
        // The lowest 64-bit value must survive too, so the code has to be kept as a full signed
        // 64-bit integer.
        QTest::newRow("int64 min")
            << QByteArray(head + R"(,"shortcutKeyCode":-9223372036854775808})") << true
            << QByteArray(head + R"(,"shortcutKeyCode":-9223372036854775808})");
        // Wrong types are refused, not converted: "49" is no number here, and further down 1 is no
        // bool.
        QTest::newRow("code string")
            << QByteArray(head + R"(,"shortcutKeyCode":"49"})") << false << QByteArray();
        QTest::newRow("lower-case language")
            << QByteArray(
                   R"({"id":"00000000-0000-0000-0000-00000000000A","language":"french","includedInCycling":true,"isFavorite":false})")
            << false << QByteArray();
        QTest::newRow("bool as number")
            << QByteArray(
                   R"({"id":"00000000-0000-0000-0000-00000000000A","language":"French","includedInCycling":1,"isFavorite":false})")
            << false << QByteArray();
        QTest::newRow("missing favourite")
            << QByteArray(
                   R"({"id":"00000000-0000-0000-0000-00000000000A","language":"French","includedInCycling":true})")
            << false << QByteArray();
    }
    void languagePreferenceRecords() {
        QFETCH(QByteArray, json);
        QFETCH(bool, valid);
        QFETCH(QByteArray, written);
        // The rows hold single records; the brackets make each one the list that the decoder
        // expects.
        const auto parsed = decodeLanguagePreferences("[" + json + "]");
        QCOMPARE(parsed.value.has_value(), valid);
        if (!valid)
            return;
        // Key order is not fixed: compare as parsed JSON, and check compactness.
        const QByteArray out = encodeLanguagePreferences(*parsed.value);
        // This works as a compactness check because no value in these rows contains a blank.
        QVERIFY(!out.contains(' '));
        QVERIFY(!out.contains("null"));
        QCOMPARE(QJsonDocument::fromJson(out), QJsonDocument::fromJson("[" + written + "]"));
        // The code is also checked as text, digit by digit. The cut runs from the member's name to
        // just before the closing brace, which for code 49 gives "shortcutKeyCode":49.
        if (written.contains("shortcutKeyCode"))
            QVERIFY(out.contains(
                written.mid(written.indexOf("\"shortcutKeyCode\""),
                            written.size() - written.indexOf("\"shortcutKeyCode\"") - 1)));
    }

    void graphemes_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("prefixLength");
        QTest::addColumn<QString>("prefix2");
        QTest::newRow("ascii") << "hello" << 5 << 2 << "he";
        QTest::newRow("empty") << "" << 0 << 0 << "";
        // A flag is two regional indicators, 4 UTF-16 units, yet one grapheme, so with "ab" the
        // count is 3. The literal is split because a hex escape would otherwise take in the
        // letters "ab" as more digits.
        QTest::newRow("emoji flag") << QString::fromUtf8("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"
                                                         "ab")
                                    << 3 << 2
                                    << QString::fromUtf8("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"
                                                         "a");
        // Each e with a combining acute accent is two units but one grapheme, so a prefix of 2
        // must take 4 units and leave the last plain e.
        QTest::newRow("combining") << QString::fromUtf8("e\xCC\x81"
                                                        "e\xCC\x81"
                                                        "e")
                                   << 3 << 2
                                   << QString::fromUtf8("e\xCC\x81"
                                                        "e\xCC\x81");
    }
    void graphemes() {
        QFETCH(QString, text);
        QFETCH(int, count);
        QFETCH(QString, prefix2);
        QCOMPARE(graphemeCount(text), count);
        QCOMPARE(graphemePrefix(text, 2), prefix2);
    }

    // Counts and prefixes read only as much of a text as they need; they must
    // agree with a boundary analysis of the whole text.
    void graphemesAgreeWithTheWholeText_data() {
        QTest::addColumn<QString>("text");
        const QString combining = QString(QChar(0x301));
        const QString flag = QString::fromUtf8("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7");
        // Three emoji held together by U+200D joiners: 8 UTF-16 units that form a single grapheme.
        const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"
                                                 "\xE2\x80\x8D\xF0\x9F\x91\xA7");
        // CR LF counts as one grapheme, so this text has 6: a, CR LF, b, CR LF, CR LF, c. In the
        // next row LF followed by CR stays two.
        QTest::newRow("CR LF pairs") << "a\r\nb\r\n\r\nc";
        QTest::newRow("lone CR and LF") << "a\rb\nc\n\rd\r";
        QTest::newRow("controls and Latin-1")
            << QString::fromUtf8("\x01\x7f\xC2\x85 \xC2\xA9\xC2\xAE \xC2\xAD\xC3\xBF\xCA\xB0");
        QTest::newRow("copyright then a joiner")
            << QString::fromUtf8("\xC2\xA9\xE2\x80\x8D\xC2\xA9");
        QTest::newRow("long plain") << QString(5000, QLatin1Char('x'));
        // One grapheme of 3001 units followed by x. Reading a fixed stretch of the text would end
        // inside the cluster and miscount.
        QTest::newRow("one long cluster") << "e" + combining.repeated(3000) + "x";
        QTest::newRow("long clusters") << ("e" + combining.repeated(9)).repeated(300);
        // Where one flag ends depends on counting indicators in pairs from the start of the run,
        // so reading from the middle can split flags wrongly. The lone high surrogate at the end
        // checks a broken last character.
        QTest::newRow("flags") << flag.repeated(400) + QString(QChar(0xD83C));
        QTest::newRow("families") << QStringLiteral("ab") + family.repeated(200);
        // The text changes its nature after 150 plain letters. A prefix of 200 ends inside the
        // second part, at 150 + 50 * 4 = 350 units.
        QTest::newRow("plain then combining")
            << QString(150, QLatin1Char('x')) + ("e" + combining.repeated(3)).repeated(300);
    }
    void graphemesAgreeWithTheWholeText() {
        QFETCH(QString, text);
        // Holds the end of each grapheme, so entry k - 1 is the length of a prefix of k graphemes.
        // For "a\r\nb" that is 1, 3, 4.
        QList<qsizetype> boundaries;
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
        // The finder returns -1 past the end. Position 0 ends no grapheme and is left out, or the
        // counts would be one too high.
        while (finder.toNextBoundary() >= 0)
            if (finder.position() > 0)
                boundaries.append(finder.position());
        QCOMPARE(graphemeCount(text), boundaries.size());
        for (const int count : {1, 2, 30, 200, 1000}) {
            // Asking for more graphemes than there are gives the whole text back.
            const QString expected =
                count <= boundaries.size() ? text.left(boundaries[count - 1]) : text;
            QCOMPARE(graphemePrefix(text, count), expected);
        }
    }
};

QTEST_GUILESS_MAIN(TestCoreTypes)
#include "test_core_types.moc"
