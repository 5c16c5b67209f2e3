#pragma once

#include "core/types.h"

#include <QString>
#include <QStringList>

// The global shortcut names, the keys of the [shortcuts] group. None has a
// default combination: each is unset until the user records one.
namespace nuvrel {

namespace shortcutNames {

inline const QString processText = QStringLiteral("processText");
inline const QString toggleMonitoring = QStringLiteral("toggleMonitoring");
inline const QString switchLanguage = QStringLiteral("switchLanguage");
inline const QString askNuvrel = QStringLiteral("askNuvrel");

} // namespace shortcutNames

// A language's own shortcut: "language_" + raw value in lower case, blanks
// replaced by "_".
inline QString languageShortcutName(Language language) {
    return QStringLiteral("language_") +
           language.rawValue().toLower().replace(QLatin1Char(' '), QLatin1Char('_'));
}

// A prompt's own shortcut: "prompt_" + the prompt's id in canonical upper-case text.
inline QString promptShortcutName(const QString& promptIdText) {
    return QStringLiteral("prompt_") + promptIdText.toUpper();
}

// Every name a combination can be recorded for.
inline QStringList allShortcutNames() {
    QStringList names{shortcutNames::processText, shortcutNames::toggleMonitoring,
                      shortcutNames::switchLanguage, shortcutNames::askNuvrel};
    for (Language language : Language::allCases())
        names << languageShortcutName(language);
    return names;
}

// How a name is called where the user records it.
inline QString shortcutTitle(const QString& name) {
    if (name == shortcutNames::processText)
        return QStringLiteral("Process Text");
    if (name == shortcutNames::toggleMonitoring)
        return QStringLiteral("Toggle Auto Mode");
    if (name == shortcutNames::switchLanguage)
        return QStringLiteral("Switch Language");
    if (name == shortcutNames::askNuvrel)
        return QStringLiteral("Ask Nuvrel");
    for (Language language : Language::allCases())
        if (name == languageShortcutName(language))
            return language.rawValue();
    // The recorder does not know the prompts' names.
    if (name.startsWith(QStringLiteral("prompt_")))
        return QStringLiteral("a prompt");
    return name;
}

} // namespace nuvrel
