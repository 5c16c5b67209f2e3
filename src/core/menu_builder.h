#pragma once

#include "core/types.h"
#include "desktop/menu_model.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

// The status menu as a plain model, built from values only, so the whole tree
// can be checked without a tray.

namespace nuvrel {

struct StatusMenuState {
    // The display text of the shortcut recorded for "processText", none when unset.
    std::optional<QString> processShortcutText;
    QString selectedProviderRaw;
    QList<LanguagePreference> languagePreferences; // stored order
    // Display texts of the recorded language shortcuts, by language raw value.
    QMap<QString, QString> languageShortcutTexts;
    QString selectedLanguageRaw;
    QList<Prompt> prompts; // library order
    // Display texts of the prompts' own shortcuts, by prompt id text.
    QMap<QString, QString> promptShortcutTexts;
    QString selectedPromptId;
    bool showNotifications = true;
    bool playNotificationSounds = true;
    bool startAtLogin = false;
    bool replaceSelection = false;
    // A request is on its way: the process item says so and "Cancel Request" shows.
    bool requestRunning = false;
    // Text replaced by the last answer is held, so "Restore Previous Clipboard" is enabled.
    bool canRestoreClipboard = false;
    bool reviewAnswers = false;
    // This session's answers, newest first, as their menu titles.
    QStringList recentAnswerTitles;
};

// "Process Clipboard (" + the shortcut text, or "Not Set", + ")".
QString processItemTitle(const std::optional<QString>& shortcutText);
// "⭐ " + raw value, then " (" + shortcut text + ")" only when one is recorded.
QString favouriteLanguageTitle(const QString& languageRaw,
                               const std::optional<QString>& shortcutText);

Menu buildStatusMenu(const StatusMenuState& state);

} // namespace nuvrel
