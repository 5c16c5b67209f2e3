#pragma once

#include "core/types.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// The stored JSON forms of the record types. Writing is compact; reading
// ignores unknown keys and fails a whole list on any bad element.

namespace nuvrel {

template <typename T> struct Parsed {
    std::optional<T> value;
    QString error; // the reader's description when value is empty
};

QJsonObject toJson(const Prompt& prompt);
QJsonObject toJson(const LanguagePreference& preference);
Parsed<Prompt> promptFromJson(const QJsonObject& object);
Parsed<LanguagePreference> languagePreferenceFromJson(const QJsonObject& object);

QByteArray encodePrompts(const QList<Prompt>& prompts);
QByteArray encodeLanguagePreferences(const QList<LanguagePreference>& preferences);
Parsed<QList<Prompt>> decodePrompts(const QByteArray& bytes);
Parsed<QList<LanguagePreference>> decodeLanguagePreferences(const QByteArray& bytes);

} // namespace nuvrel
