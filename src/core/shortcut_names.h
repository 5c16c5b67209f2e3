#pragma once

#include "core/types.h"

#include <QString>

// The global shortcut names, the keys of the [shortcuts] group. None has a
// default combination: each is unset until the user records one.
namespace nuvrel {

namespace shortcutNames {

inline const QString processText = QStringLiteral("processText");
inline const QString toggleMonitoring = QStringLiteral("toggleMonitoring");
inline const QString switchLanguage = QStringLiteral("switchLanguage");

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

} // namespace nuvrel
