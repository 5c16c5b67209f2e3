/*
 * Converts ids, providers and languages to and from their exact text forms. Each fromRawValue()
 * searches allCases() by comparing rawValue(), so the spelling of a name is kept in one place.
 * Matching is case-sensitive, and unknown text gives nullopt, never a default.
 */
#include "core/types.h"

#include <QRegularExpression>

namespace nuvrel {

QString canonicalIdText(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces).toUpper();
}

std::optional<QUuid> parseIdText(const QString& text) {
    // QUuid::fromString() also takes braces and answers malformed text with a null id, so the
    // pattern must decide first; otherwise the valid all-zero id would look like a failure.
    static const QRegularExpression pattern(QStringLiteral(
        "\\A[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\z"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    return QUuid::fromString(text);
}

} // namespace nuvrel

Prompt Prompt::make(const QString& name, const QString& text) {
    return Prompt{QUuid::createUuid(), name, text};
}

QString LLMProvider::rawValue() const {
    switch (value) {
    case openAI:
        return QStringLiteral("OpenAI");
    case anthropic:
        return QStringLiteral("Anthropic");
    }
    return {};
}

std::optional<LLMProvider> LLMProvider::fromRawValue(const QString& raw) {
    for (LLMProvider p : allCases())
        if (p.rawValue() == raw)
            return p;
    return std::nullopt;
}

QList<LLMProvider> LLMProvider::allCases() {
    return {openAI, anthropic};
}

QString Language::rawValue() const {
    // Indexed by the enum value, so the order must follow Language::Case: german is 3 and gives
    // "German". A new case needs an entry here and in allCases().
    static const char* const names[] = {"English",  "Spanish", "French",     "German",  "Italian",
                                        "Japanese", "Chinese", "Portuguese", "Russian", "Korean"};
    return QString::fromLatin1(names[value]);
}

std::optional<Language> Language::fromRawValue(const QString& raw) {
    for (Language l : allCases())
        if (l.rawValue() == raw)
            return l;
    return std::nullopt;
}

QList<Language> Language::allCases() {
    return {english,  spanish, french,     german,  italian,
            japanese, chinese, portuguese, russian, korean};
}

LanguagePreference LanguagePreference::make(Language language) {
    LanguagePreference p;
    p.id = QUuid::createUuid();
    p.language = language;
    return p;
}
