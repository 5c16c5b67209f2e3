#pragma once

#include <QString>

// The fixed global shortcut names. None has a default combination: each is
// unset until the user records one. Per-language names come from
// nuvrel::languageShortcutName.
namespace nuvrel::shortcutNames {

inline const QString processText = QStringLiteral("processText");
inline const QString toggleMonitoring = QStringLiteral("toggleMonitoring");
inline const QString switchLanguage = QStringLiteral("switchLanguage");

} // namespace nuvrel::shortcutNames
