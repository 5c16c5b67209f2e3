#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

// The value types every part of Nuvrel passes around and persists.

namespace nuvrel {

// Canonical id text: 36 characters, upper-case hexadecimal, 8-4-4-4-12.
QString canonicalIdText(const QUuid& id);
// Strict parse: exactly the 8-4-4-4-12 form, either letter case, no braces.
// The all-zero id is a valid id.
std::optional<QUuid> parseIdText(const QString& text);

} // namespace nuvrel

struct Prompt {
    QUuid id;
    QString name;
    QString text;

    static Prompt make(const QString& name, const QString& text);
    QString idText() const { return nuvrel::canonicalIdText(id); }

    // Identity only: name and text are not compared.
    friend bool operator==(const Prompt& a, const Prompt& b) { return a.id == b.id; }
};

class LLMProvider {
public:
    enum Case { openAI, anthropic };

    constexpr LLMProvider(Case c = openAI) : value(c) {}
    constexpr operator Case() const { return value; }

    QString rawValue() const;
    static std::optional<LLMProvider> fromRawValue(const QString& raw);
    static QList<LLMProvider> allCases();

private:
    Case value;
};

class Language {
public:
    enum Case {
        english,
        spanish,
        french,
        german,
        italian,
        japanese,
        chinese,
        portuguese,
        russian,
        korean
    };

    constexpr Language(Case c = english) : value(c) {}
    constexpr operator Case() const { return value; }

    QString rawValue() const;
    static std::optional<Language> fromRawValue(const QString& raw);
    static QList<Language> allCases();

private:
    Case value;
};

struct LanguagePreference {
    QUuid id;
    Language language;
    bool includedInCycling = true;
    bool isFavorite = false;
    // Carried through storage untouched; nothing acts on it.
    std::optional<qint64> shortcutKeyCode;

    static LanguagePreference make(Language language);
};
