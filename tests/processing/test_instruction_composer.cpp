/*
 * Checks buildSystemInstruction, which picks a prompt by id, falls back to a given text, and wraps
 * the result in an English or a translating template. Two golden fixture files hold the expected
 * wording. The Spanish one is rewritten in memory to give the expectation for the other target
 * languages, and the English one has its prompt text swapped for the selection cases. The
 * fragments the templates are built from are also checked by length, so a stray blank or line feed
 * shows up in the fragment that has it as well as in the assembled text.
 */
#include "core/instruction_composer.h"
#include "core/types.h"

#include <QFile>
#include <QtTest>

using namespace nuvrel;

namespace {

// The fixtures hold the exact bytes of an instruction, without a final line feed.
QString fixture(const char* name) {
    // The macro is a string literal, so the compiler joins it with the slash into one path.
    QFile file(QStringLiteral(NUVREL_TEST_FIXTURES "/") + QLatin1String(name));
    // qFatal ends the program, so a missing file can't pass for an empty expected text.
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", name);
    // The bytes are read without text mode and not trimmed, because blanks before line feeds are
    // part of what is compared.
    return QString::fromUtf8(file.readAll());
}

const QString spanishPromptText =
    QString::fromUtf8("Rewrite this as a short, warm note.\nKeep \"quoted\" words \xE2\x80\x94 and "
                      "caf\xC3\xA9, \xE6\x9D\xB1\xE4\xBA\xAC.");

// Typed out again here, apart from the code under test.
const QString punctuationParagraph = QString::fromUtf8(
    "DO NOT use inverted punctuation marks (\xC2\xBF or \xC2\xA1) even though they might be "
    "grammatically correct. Use only regular punctuation marks as they appear more natural in "
    "casual conversation.");

// The id has to be well-formed UUID text, since the parse result is dereferenced straight away.
Prompt promptWith(const char* id, const QString& text) {
    return Prompt{*parseIdText(QLatin1String(id)), QStringLiteral("name"), text};
}

// The Spanish fixture turned into the instruction for another target language.
QString translatingInstructionFor(const QString& language, bool withRule) {
    QString s = fixture("instruction_spanish.txt");
    // Only the paragraph itself goes. The two line feeds on each side of it stay, which leaves
    // four in a row where the rule was.
    if (!withRule)
        s.replace(punctuationParagraph, QString());
    // Each pattern carries words of the template around the language name, so a replacement can't
    // touch the prompt text. The blank before the line feed belongs to the template. For Spanish
    // itself all three replacements change nothing.
    s.replace(QStringLiteral("text to Spanish. \n"),
              QStringLiteral("text to %1. \n").arg(language));
    s.replace(QStringLiteral("text in Spanish.\n"), QStringLiteral("text in %1.\n").arg(language));
    s.replace(QStringLiteral("translate it to Spanish without"),
              QStringLiteral("translate it to %1 without").arg(language));
    return s;
}

} // namespace

// Lets a QTest data column carry a list of prompts, which promptSelection needs.
Q_DECLARE_METATYPE(QList<Prompt>)

class TestInstructionComposer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Lengths are QString sizes, so they count UTF-16 code units and not bytes. A deliberate
    // change of wording has to change the number here and the fixtures too.
    void fragmentLengths_data() {
        QTest::addColumn<QString>("fragment");
        QTest::addColumn<int>("length");
        namespace f = instruction_fragments;
        QTest::newRow("D1") << f::d1() << 90;
        QTest::newRow("D2") << f::d2() << 459;
        QTest::newRow("T1") << f::t1() << 59;
        QTest::newRow("T2") << f::t2() << 79;
        QTest::newRow("T3") << f::t3() << 196;
        QTest::newRow("P") << f::punctuationRule() << 182;
        QTest::newRow("T4") << f::t4() << 84;
        QTest::newRow("T5") << f::t5() << 292;
        QTest::newRow("T6") << f::t6() << 33;
    }
    void fragmentLengths() {
        QFETCH(QString, fragment);
        QFETCH(int, length);
        QCOMPARE(fragment.size(), length);
    }

    void punctuationRuleIsTwoBytesLongerInUtf8() {
        // The inverted question and exclamation marks take one UTF-16 unit each but two bytes each
        // in UTF-8, so 182 units become 184 bytes.
        QCOMPARE(instruction_fragments::punctuationRule().toUtf8().size(), 184);
        QCOMPARE(instruction_fragments::punctuationRule(), punctuationParagraph);
    }

    // The chosen prompt stands second, after a decoy, and the fallback is a different text. Taking
    // the first prompt or the fallback would therefore break the comparison.
    void spanishMatchesGoldenText() {
        const Prompt other = promptWith("11111111-1111-1111-1111-111111111111", "unused");
        const Prompt chosen = promptWith("0F8FAD5B-D9CB-469F-A165-70867728950E", spanishPromptText);
        const QString instruction =
            buildSystemInstruction({other, chosen}, chosen.idText(), QStringLiteral("fallback"),
                                   QStringLiteral("Spanish"));
        QCOMPARE(instruction, fixture("instruction_spanish.txt"));
        QCOMPARE(instruction.toUtf8(), fixture("instruction_spanish.txt").toUtf8());
    }

    // With no prompts and no selected id the fallback text is used, and English selects the
    // template that doesn't translate.
    void englishMatchesGoldenText() {
        const QString instruction = buildSystemInstruction(
            {}, QString(), QStringLiteral("Make it more formal"), QStringLiteral("English"));
        QCOMPARE(instruction, fixture("instruction_english.txt"));
    }

    void everyTranslatingLanguage_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("withRule");
        // Walking allCases gives a newly added language its own row without an edit here. English
        // is left out because its template has no translation step.
        for (Language l : Language::allCases()) {
            if (l == Language::english)
                continue;
            // Spanish and Portuguese are the languages whose instruction carries the punctuation
            // rule.
            const bool rule = l == Language::spanish || l == Language::portuguese;
            QTest::newRow(qPrintable(l.rawValue())) << l.rawValue() << rule;
        }
    }
    void everyTranslatingLanguage() {
        QFETCH(QString, language);
        QFETCH(bool, withRule);
        const Prompt chosen = promptWith("0F8FAD5B-D9CB-469F-A165-70867728950E", spanishPromptText);
        const QString instruction =
            buildSystemInstruction({chosen}, chosen.idText(), QString(), language);
        QCOMPARE(instruction, translatingInstructionFor(language, withRule));
        // Without the rule the example paragraph runs straight into the closing one.
        QCOMPARE(instruction.contains(QStringLiteral("say it.\n\n\n\nCRITICAL INSTRUCTION")),
                 !withRule);
        // A count, not a mere search, so a rule inserted twice fails as well.
        QCOMPARE(instruction.count(punctuationParagraph), withRule ? 1 : 0);
    }

    // Language names are matched exactly. A different case, a leading blank or an unknown name all
    // give the English template, not an error or a near match.
    void notALanguageFallsBackToEnglish_data() {
        QTest::addColumn<QString>("raw");
        QTest::newRow("empty") << QString();
        QTest::newRow("lower case") << QStringLiteral("english");
        QTest::newRow("lower-case spanish") << QStringLiteral("spanish");
        QTest::newRow("blank before") << QStringLiteral(" Spanish");
        QTest::newRow("unknown") << QStringLiteral("Klingon");
    }
    void notALanguageFallsBackToEnglish() {
        QFETCH(QString, raw);
        QCOMPARE(buildSystemInstruction({}, QString(), QStringLiteral("Make it more formal"), raw),
                 fixture("instruction_english.txt"));
    }

    void promptSelection_data() {
        QTest::addColumn<QList<Prompt>>("prompts");
        QTest::addColumn<QString>("selectedId");
        QTest::addColumn<QString>("expectedText");
        const Prompt a = promptWith("AAAAAAAA-0000-0000-0000-000000000001", "first");
        const Prompt b = promptWith("AAAAAAAA-0000-0000-0000-000000000002", "second");
        const Prompt aAgain = promptWith("AAAAAAAA-0000-0000-0000-000000000001", "later twin");
        QTest::newRow("empty library") << QList<Prompt>{} << a.idText() << "fallback";
        QTest::newRow("id names nothing")
            << QList<Prompt>{a, b} << "AAAAAAAA-0000-0000-0000-000000000003"
            << "fallback";
        QTest::newRow("second selected") << QList<Prompt>{a, b} << b.idText() << "second";
        // Two prompts share one id here, and the one earlier in the list is used.
        QTest::newRow("earlier twin wins") << QList<Prompt>{a, aAgain} << a.idText() << "first";
        // Ids are compared as text, case included, so a lower-case copy of a valid id selects
        // nothing and the fallback is used.
        QTest::newRow("lower-case id text does not match")
            << QList<Prompt>{a} << a.idText().toLower() << "fallback";
        QTest::newRow("empty selection") << QList<Prompt>{a} << QString() << "fallback";
    }
    void promptSelection() {
        QFETCH(QList<Prompt>, prompts);
        QFETCH(QString, selectedId);
        QFETCH(QString, expectedText);
        QString expected = fixture("instruction_english.txt");
        // The line feeds are part of the pattern, so what gets replaced is the prompt's own
        // paragraph. For the row "second selected" the expected text then holds "second" there.
        expected.replace(QStringLiteral("\n\nMake it more formal\n\n"),
                         QStringLiteral("\n\n%1\n\n").arg(expectedText));
        QCOMPARE(buildSystemInstruction(prompts, selectedId, QStringLiteral("fallback"),
                                        QStringLiteral("English")),
                 expected);
    }

    // An empty prompt isn't replaced by a default. The two line feeds before it and the two after
    // it meet, which gives the four looked for here, in both the English and the translating
    // template.
    void emptyPromptTextLeavesTemplatesTouching() {
        const QString english = buildSystemInstruction({}, QString(), QString(), "English");
        QVERIFY(english.contains(QStringLiteral("instruction:\n\n\n\nFor example, if the "
                                                "instruction is \"write like a pirate\", then")));
        const QString german = buildSystemInstruction({}, QString(), QString(), "German");
        QVERIFY(german.contains(QStringLiteral("instruction:\n\n\n\nFor example, if the "
                                               "instruction is \"write like a pirate\" and")));
    }

    void promptTextIsInsertedAsStored() {
        // Holds what a careless insertion would change: blanks at both ends that trimming would
        // drop, a backslash followed by n, braces, a %1 that QString::arg would fill in, a
        // character outside the BMP, and a CR LF pair.
        const QString raw = QString::fromUtf8("  \\n \"x\" {{}} %1 \xF0\x9F\x98\x80\r\n\t ");
        const QString instruction = buildSystemInstruction({}, QString(), raw, "English");
        QVERIFY(instruction.contains(QStringLiteral("instruction:\n\n") + raw +
                                     QStringLiteral("\n\nFor example")));
    }
};

QTEST_GUILESS_MAIN(TestInstructionComposer)
#include "test_instruction_composer.moc"
