/*
 * Turns prompts and language preferences into JSON and back. Writing maps each record to an object
 * and packs the objects into one array. Reading goes the other way through a shared list decoder
 * that hands each element to the record's own reader. Readers check one member at a time and
 * return at the first problem, so an error names a single cause, and the list decoder puts the
 * element's index before it.
 */
#include "core/json_forms.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace nuvrel {

namespace {

QString missingOrWrong(const char* key, const char* type) {
    return QStringLiteral("The value for key \"%1\" is missing or is not %2.")
        .arg(QLatin1String(key), QLatin1String(type));
}

// Empty when the key is absent or holds another type; nothing is converted, so the number 5 is not
// read as "5". An empty string does count as a value.
std::optional<QString> stringMember(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

std::optional<bool> boolMember(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isBool())
        return std::nullopt;
    return v.toBool();
}

// `T` must be named by the caller, since it can't be deduced from the arguments. `elementReader`
// takes a QJsonObject and returns a Parsed<T>.
template <typename T, typename F>
Parsed<QList<T>> decodeList(const QByteArray& bytes, F elementReader) {
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    // Empty input also ends here, as it is not valid JSON; an empty list has to be stored as "[]".
    if (parseError.error != QJsonParseError::NoError)
        return {std::nullopt, parseError.errorString()};
    if (!doc.isArray())
        return {std::nullopt, QStringLiteral("Expected to decode an array but found an object.")};
    QList<T> out;
    const QJsonArray array = doc.array();
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QJsonValue element = array.at(i);
        if (!element.isObject())
            return {std::nullopt, QStringLiteral("Element %1: expected an object.").arg(i)};
        Parsed<T> one = elementReader(element.toObject());
        // Indexes count from 0: a second prompt without a name gives "Element 1: The value for key
        // "name" is missing or is not a string." The reader's text is filled in last because it
        // may quote stored input, and a "%1" in that would be taken for a place to fill by a later
        // arg().
        if (!one.value)
            return {std::nullopt, QStringLiteral("Element %1: %2").arg(i).arg(one.error)};
        out.append(*one.value);
    }
    return {out, {}};
}

template <typename T, typename F> QByteArray encodeList(const QList<T>& items, F writer) {
    QJsonArray array;
    for (const T& item : items)
        array.append(writer(item));
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

} // namespace

QJsonObject toJson(const Prompt& prompt) {
    return QJsonObject{{QStringLiteral("id"), canonicalIdText(prompt.id)},
                       {QStringLiteral("name"), prompt.name},
                       {QStringLiteral("text"), prompt.text}};
}

QJsonObject toJson(const LanguagePreference& preference) {
    QJsonObject o{{QStringLiteral("id"), canonicalIdText(preference.id)},
                  {QStringLiteral("language"), preference.language.rawValue()},
                  {QStringLiteral("includedInCycling"), preference.includedInCycling},
                  {QStringLiteral("isFavorite"), preference.isFavorite}};
    // The key is left out when no shortcut is set, which the reader takes as none.
    if (preference.shortcutKeyCode)
        o.insert(QStringLiteral("shortcutKeyCode"), QJsonValue(*preference.shortcutKeyCode));
    return o;
}

// A failed check returns before a Prompt is built, so a caller gets either a complete record or an
// error.
Parsed<Prompt> promptFromJson(const QJsonObject& o) {
    const auto idText = stringMember(o, "id");
    if (!idText)
        return {std::nullopt, missingOrWrong("id", "a string")};
    const auto id = parseIdText(*idText);
    if (!id)
        return {std::nullopt, QStringLiteral("Attempted to decode UUID from invalid UUID string.")};
    const auto name = stringMember(o, "name");
    if (!name)
        return {std::nullopt, missingOrWrong("name", "a string")};
    const auto text = stringMember(o, "text");
    if (!text)
        return {std::nullopt, missingOrWrong("text", "a string")};
    return {Prompt{*id, *name, *text}, {}};
}

Parsed<LanguagePreference> languagePreferenceFromJson(const QJsonObject& o) {
    const auto idText = stringMember(o, "id");
    if (!idText)
        return {std::nullopt, missingOrWrong("id", "a string")};
    const auto id = parseIdText(*idText);
    if (!id)
        return {std::nullopt, QStringLiteral("Attempted to decode UUID from invalid UUID string.")};
    const auto languageText = stringMember(o, "language");
    if (!languageText)
        return {std::nullopt, missingOrWrong("language", "a string")};
    // A language name that is not recognised is an error here, with no fallback; through the list
    // decoder it fails the whole list.
    const auto language = Language::fromRawValue(*languageText);
    if (!language)
        return {std::nullopt,
                QStringLiteral("Cannot initialize Language from invalid String value %1")
                    .arg(*languageText)};
    const auto cycling = boolMember(o, "includedInCycling");
    if (!cycling)
        return {std::nullopt, missingOrWrong("includedInCycling", "a boolean")};
    const auto favorite = boolMember(o, "isFavorite");
    if (!favorite)
        return {std::nullopt, missingOrWrong("isFavorite", "a boolean")};

    LanguagePreference p;
    p.id = *id;
    p.language = *language;
    p.includedInCycling = *cycling;
    p.isFavorite = *favorite;
    // An absent key and an explicit null both leave the shortcut unset. Any other value has to be
    // an integer: 1.5 or "12" is an error, not a missing shortcut.
    const QJsonValue code = o.value(QLatin1String("shortcutKeyCode"));
    if (!code.isUndefined() && !code.isNull()) {
        // Qt 6 keeps integer literals as exact 64-bit values (no trip through
        // double), which is what makes 2^53+1 round-trip.
        if (code.toVariant().typeId() != QMetaType::LongLong)
            return {std::nullopt, missingOrWrong("shortcutKeyCode", "an integer")};
        p.shortcutKeyCode = code.toInteger();
    }
    return {p, {}};
}

// The lambda picks the overload: `toJson` exists for both record types, so its bare name would not
// tell the template which one to use.
QByteArray encodePrompts(const QList<Prompt>& prompts) {
    return encodeList(prompts, [](const Prompt& p) { return toJson(p); });
}

QByteArray encodeLanguagePreferences(const QList<LanguagePreference>& preferences) {
    return encodeList(preferences, [](const LanguagePreference& p) { return toJson(p); });
}

Parsed<QList<Prompt>> decodePrompts(const QByteArray& bytes) {
    return decodeList<Prompt>(bytes, promptFromJson);
}

Parsed<QList<LanguagePreference>> decodeLanguagePreferences(const QByteArray& bytes) {
    return decodeList<LanguagePreference>(bytes, languagePreferenceFromJson);
}

} // namespace nuvrel
