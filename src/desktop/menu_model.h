#pragma once

#include <QString>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

// A plain description of a menu: what the status menu builder produces and
// what both the real tray menu and the tests read.

struct Menu;

// What choosing an item asks of the delegate. Items that take a value carry it
// in their represented object.
enum class MenuAction {
    none, // holds a submenu, or is a separator
    processClipboardText,
    cancelRequest,
    restorePreviousClipboard,
    selectProvider,
    selectLanguage,
    manageLanguagePreferences,
    setCustomModel,
    setAPIKey,
    setAPIEndpoint,
    createPrompt,
    editSelectedPrompt,
    deleteSelectedPrompt,
    selectPrompt,
    toggleShowNotifications,
    toggleNotificationSounds,
    setShortcuts,
    toggleStartAtLogin,
    toggleReplaceSelection,
    showAbout,
    terminate,
    toggleReviewAnswers,
    copyRecentAnswer,
    clearRecentAnswers,
};

// The action's documented name ("selectProvider:"); empty for none. Data for
// reading a menu back, never used to route a choice.
inline QString menuActionName(MenuAction action) {
    switch (action) {
    case MenuAction::none:
        return {};
    case MenuAction::processClipboardText:
        return QStringLiteral("processClipboardText");
    case MenuAction::cancelRequest:
        return QStringLiteral("cancelRequest");
    case MenuAction::restorePreviousClipboard:
        return QStringLiteral("restorePreviousClipboard");
    case MenuAction::selectProvider:
        return QStringLiteral("selectProvider:");
    case MenuAction::selectLanguage:
        return QStringLiteral("selectLanguage:");
    case MenuAction::manageLanguagePreferences:
        return QStringLiteral("manageLanguagePreferences");
    case MenuAction::setCustomModel:
        return QStringLiteral("setCustomModel");
    case MenuAction::setAPIKey:
        return QStringLiteral("setAPIKey");
    case MenuAction::setAPIEndpoint:
        return QStringLiteral("setAPIEndpoint");
    case MenuAction::createPrompt:
        return QStringLiteral("createPrompt");
    case MenuAction::editSelectedPrompt:
        return QStringLiteral("editSelectedPrompt");
    case MenuAction::deleteSelectedPrompt:
        return QStringLiteral("deleteSelectedPrompt");
    case MenuAction::selectPrompt:
        return QStringLiteral("selectPrompt:");
    case MenuAction::toggleShowNotifications:
        return QStringLiteral("toggleShowNotifications");
    case MenuAction::toggleNotificationSounds:
        return QStringLiteral("toggleNotificationSounds");
    case MenuAction::setShortcuts:
        return QStringLiteral("setShortcuts");
    case MenuAction::toggleReplaceSelection:
        return QStringLiteral("toggleReplaceSelection");
    case MenuAction::toggleStartAtLogin:
        return QStringLiteral("toggleStartAtLogin");
    case MenuAction::showAbout:
        return QStringLiteral("showAbout");
    case MenuAction::terminate:
        return QStringLiteral("terminate:");
    case MenuAction::toggleReviewAnswers:
        return QStringLiteral("toggleReviewAnswers");
    case MenuAction::copyRecentAnswer:
        return QStringLiteral("copyRecentAnswer:");
    case MenuAction::clearRecentAnswers:
        return QStringLiteral("clearRecentAnswers");
    }
    return {};
}

struct MenuItem {
    QString title;
    MenuAction action = MenuAction::none;
    QString keyEquivalent;
    bool state = false;     // a check mark
    bool checkable = false; // room for a check mark even while off
    bool enabled = true;    // false: shown greyed, never chosen
    std::optional<QString> representedObject;
    std::shared_ptr<Menu> submenu;
    bool separator = false;

    static MenuItem separatorItem() {
        MenuItem item;
        item.separator = true;
        return item;
    }
};

struct Menu {
    std::vector<MenuItem> items;
};

bool sameMenu(const Menu& a, const Menu& b);

// Alike in all a user sees and chooses, submenus included.
inline bool sameItem(const MenuItem& a, const MenuItem& b) {
    if (a.title != b.title || a.action != b.action || a.keyEquivalent != b.keyEquivalent ||
        a.state != b.state || a.checkable != b.checkable || a.enabled != b.enabled ||
        a.representedObject != b.representedObject || a.separator != b.separator ||
        bool(a.submenu) != bool(b.submenu))
        return false;
    return !a.submenu || a.submenu == b.submenu || sameMenu(*a.submenu, *b.submenu);
}

inline bool sameMenu(const Menu& a, const Menu& b) {
    return std::equal(a.items.begin(), a.items.end(), b.items.begin(), b.items.end(), sameItem);
}
