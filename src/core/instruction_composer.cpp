/*
 * Builds the instruction text by joining fixed fragments around a prompt text and, for a target
 * other than English, the language's name. The prompt and the language are settled first, each
 * with a fallback, so an instruction comes out for any arguments. The language then picks the
 * template: the d pieces only transform, while the t pieces translate first and transform
 * afterwards.
 */
#include "core/instruction_composer.h"

namespace nuvrel {

namespace instruction_fragments {

// Every fragment is kept exactly as the model has been tuned against,
// including the odd ". \n" that ends the first translating line.

QString d1() {
    return QStringLiteral(
        "SYSTEM INSTRUCTION: Transform the following text according to this specific "
        "instruction:\n\n");
}

// Opens with a blank line because the prompt text is joined on directly, with no separator of its
// own.
QString d2() {
    return QStringLiteral(
        "\n\nFor example, if the instruction is \"write like a pirate\", then transform the "
        "entire text to sound like a pirate would say it.\n\n"
        "CRITICAL INSTRUCTION: You MUST ONLY return the transformed version of the text.\n"
        "DO NOT include ANY explanations, introductions, commentary, responses to the user, "
        "greetings, farewells, quotation marks.\n"
        "DO NOT acknowledge or respond to the user in ANY way.\n"
        "If you cannot process the text, simply return the original text unchanged.");
}

QString t1() {
    return QStringLiteral("SYSTEM INSTRUCTION: First, translate the following text to ");
}

QString t2() {
    return QStringLiteral(
        ". \nThen transform the translated text according to this specific instruction:\n\n");
}

QString t3() {
    return QStringLiteral(
        "\n\nFor example, if the instruction is \"write like a pirate\" and the target language "
        "is \"Spanish\", then translate the text to Spanish and make it sound like a "
        "Spanish-speaking pirate would say it.\n\n");
}

QString punctuationRule() {
    return QStringLiteral(
        u"DO NOT use inverted punctuation marks (\u00BF or \u00A1) even though they might be "
        u"grammatically correct. Use only regular punctuation marks as they appear more natural "
        u"in casual conversation.");
}

QString t4() {
    return QStringLiteral(
        "\n\nCRITICAL INSTRUCTION: You MUST ONLY return the transformed version of the text in ");
}

QString t5() {
    return QStringLiteral(
        ".\nDO NOT include ANY explanations, introductions, commentary, responses to the user, "
        "greetings, farewells, quotation marks.\n"
        "DO NOT provide translations back to the original language.\n"
        "DO NOT acknowledge or respond to the user in ANY way.\n"
        "If you cannot process the text, simply translate it to ");
}

QString t6() {
    return QStringLiteral(" without further transformations.");
}

} // namespace instruction_fragments

QString buildSystemInstruction(const QList<Prompt>& prompts, const QString& selectedPromptId,
                               const QString& lastUsedPrompt, const QString& selectedLanguageRaw) {
    namespace f = instruction_fragments;

    // The last used text stands in when no prompt has the selected id, such as after that prompt
    // was deleted. The first match wins, and its text is taken even when empty.
    QString promptText = lastUsedPrompt;
    for (const Prompt& prompt : prompts) {
        if (prompt.idText() == selectedPromptId) {
            promptText = prompt.text;
            break;
        }
    }

    // An unrecognised raw value counts as English and so drops the translation order instead of
    // failing.
    const Language language =
        Language::fromRawValue(selectedLanguageRaw).value_or(Language::english);
    if (language == Language::english)
        return f::d1() + promptText + f::d2();

    const QString name = language.rawValue();
    // Spanish and Portuguese answers would otherwise open with ¿ and ¡, which
    // read as stiff in the short texts people paste.
    const QString rule = (language == Language::spanish || language == Language::portuguese)
                             ? f::punctuationRule()
                             : QString();
    // The name goes in three times: as the translation target, as the language of the answer and
    // in the order for text that can't be processed. With the name "Spanish" the start reads
    // "translate the following text to Spanish. " before the line break. When the rule is empty,
    // the line breaks ending t3 and opening t4 meet, four in a row.
    return f::t1() + name + f::t2() + promptText + f::t3() + rule + f::t4() + name + f::t5() +
           name + f::t6();
}

} // namespace nuvrel
