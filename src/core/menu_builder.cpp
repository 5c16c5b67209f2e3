/*
 * Builds the status menu as a tree of plain items from one state value. Small helpers make the
 * items and the provider, language and prompt submenus; the main builder fills the settings and
 * notification menus first, then moves them into the top level. An item carries an action and,
 * where one action serves several items, a represented object that tells them apart. Nothing here
 * runs an action or keeps the state, so a change shows only once the menu is built again.
 */
#include "core/menu_builder.h"

namespace nuvrel {

namespace {

// `state` is the item's mark and `representedObject` the value that goes with the action. Whether
// the item is checkable or enabled is not set here; callers that need that change the returned
// item.
MenuItem actionItem(const QString& title, MenuAction action, bool state = false,
                    std::optional<QString> representedObject = std::nullopt) {
    MenuItem item;
    item.title = title;
    item.action = action;
    item.state = state;
    item.representedObject = std::move(representedObject);
    return item;
}

// Takes the submenu by value and moves it into shared ownership, so a caller can hand over a menu
// it has finished with and avoid a copy.
MenuItem submenuItem(const QString& title, Menu submenu) {
    MenuItem item;
    item.title = title;
    item.submenu = std::make_shared<Menu>(std::move(submenu));
    return item;
}

// The raw value serves as title, as the value to select and as the text compared with the
// selection. A stored selection that matches no provider leaves every item unmarked.
Menu providerMenu(const StatusMenuState& state) {
    Menu menu;
    for (LLMProvider provider : LLMProvider::allCases()) {
        const QString raw = provider.rawValue();
        menu.items.push_back(
            actionItem(raw, MenuAction::selectProvider, raw == state.selectedProviderRaw, raw));
    }
    return menu;
}

// Walks the preferences twice, favourites first and the rest below, keeping the stored order
// within each group. With A, B (favourite), C the languages come out as B, A, C.
Menu languageMenu(const StatusMenuState& state) {
    Menu menu;
    menu.items.push_back(
        actionItem(QStringLiteral("Manage Languages..."), MenuAction::manageLanguagePreferences));
    menu.items.push_back(MenuItem::separatorItem());

    bool anyFavourite = false;
    for (const LanguagePreference& preference : state.languagePreferences) {
        if (!preference.isFavorite)
            continue;
        anyFavourite = true;
        const QString raw = preference.language.rawValue();
        // Keeps "no shortcut recorded" apart from a recorded text, as only the latter adds
        // brackets to the title.
        const auto shortcut = state.languageShortcutTexts.contains(raw)
                                  ? std::optional<QString>(state.languageShortcutTexts.value(raw))
                                  : std::nullopt;
        menu.items.push_back(actionItem(favouriteLanguageTitle(raw, shortcut),
                                        MenuAction::selectLanguage,
                                        raw == state.selectedLanguageRaw, raw));
    }
    // Without favourites this separator would directly follow the one under "Manage Languages...".
    if (anyFavourite)
        menu.items.push_back(MenuItem::separatorItem());

    // These titles are the bare raw value, even when a shortcut is recorded for the language.
    for (const LanguagePreference& preference : state.languagePreferences) {
        if (preference.isFavorite)
            continue;
        const QString raw = preference.language.rawValue();
        menu.items.push_back(
            actionItem(raw, MenuAction::selectLanguage, raw == state.selectedLanguageRaw, raw));
    }
    return menu;
}

Menu promptMenu(const StatusMenuState& state) {
    Menu menu;
    menu.items.push_back(actionItem(QStringLiteral("Create New Prompt"), MenuAction::createPrompt));
    menu.items.push_back(
        actionItem(QStringLiteral("Edit Selected Prompt"), MenuAction::editSelectedPrompt));
    menu.items.push_back(
        actionItem(QStringLiteral("Delete Selected Prompt"), MenuAction::deleteSelectedPrompt));
    menu.items.push_back(MenuItem::separatorItem());
    for (const Prompt& prompt : state.prompts) {
        // The id, not the name, identifies a prompt: two prompts with the same name stay separate
        // items, and only the one whose id is selected gets the mark.
        const QString id = prompt.idText();
        QString title = prompt.name;
        if (state.promptShortcutTexts.contains(id))
            title +=
                QStringLiteral(" (") + state.promptShortcutTexts.value(id) + QStringLiteral(")");
        menu.items.push_back(
            actionItem(title, MenuAction::selectPrompt, id == state.selectedPromptId, id));
    }
    return menu;
}

} // namespace

// For example, "Ctrl+P" gives "Process Clipboard (Ctrl+P)", and no shortcut gives "Process
// Clipboard (Not Set)".
QString processItemTitle(const std::optional<QString>& shortcutText) {
    return QStringLiteral("Process Clipboard (") +
           shortcutText.value_or(QStringLiteral("Not Set")) + QStringLiteral(")");
}

QString favouriteLanguageTitle(const QString& languageRaw,
                               const std::optional<QString>& shortcutText) {
    QString title = QStringLiteral("\u2B50 ") + languageRaw;
    if (shortcutText)
        title += QStringLiteral(" (") + *shortcutText + QStringLiteral(")");
    return title;
}

// The order of the push_back calls is the order on screen. Each submenu has to be complete before
// it is moved into its parent, because the local variable is not to be used after that.
Menu buildStatusMenu(const StatusMenuState& state) {
    Menu settings;
    settings.items.push_back(submenuItem(QStringLiteral("LLM Provider"), providerMenu(state)));
    settings.items.push_back(submenuItem(QStringLiteral("Target Language"), languageMenu(state)));
    settings.items.push_back(
        actionItem(QStringLiteral("Set Custom Model"), MenuAction::setCustomModel));
    settings.items.push_back(actionItem(QStringLiteral("Set API Key"), MenuAction::setAPIKey));
    settings.items.push_back(
        actionItem(QStringLiteral("Set API Endpoint..."), MenuAction::setAPIEndpoint));
    settings.items.push_back(submenuItem(QStringLiteral("Processing Prompts"), promptMenu(state)));
    MenuItem review = actionItem(QStringLiteral("Review Answers"), MenuAction::toggleReviewAnswers,
                                 state.reviewAnswers);
    // Set on the item itself, since the helper only fills in the mark; the two other toggles in
    // this menu do the same.
    review.checkable = true;
    settings.items.push_back(std::move(review));
    settings.items.push_back(MenuItem::separatorItem());
    MenuItem replace = actionItem(QStringLiteral("Replace the Selection"),
                                  MenuAction::toggleReplaceSelection, state.replaceSelection);
    replace.checkable = true;
    settings.items.push_back(std::move(replace));
    MenuItem login = actionItem(QStringLiteral("Start at Login"), MenuAction::toggleStartAtLogin,
                                state.startAtLogin);
    login.checkable = true;
    settings.items.push_back(std::move(login));

    Menu notifications;
    notifications.items.push_back(actionItem(QStringLiteral("Show Notifications"),
                                             MenuAction::toggleShowNotifications,
                                             state.showNotifications));
    notifications.items.push_back(actionItem(QStringLiteral("Play Notification Sounds"),
                                             MenuAction::toggleNotificationSounds,
                                             state.playNotificationSounds));

    Menu menu;
    // Only the title changes while a request runs; the action stays the same, and whoever handles
    // it must expect it during a request too.
    menu.items.push_back(actionItem(state.requestRunning
                                        ? QStringLiteral("Processing...")
                                        : processItemTitle(state.processShortcutText),
                                    MenuAction::processClipboardText));
    if (state.requestRunning)
        menu.items.push_back(
            actionItem(QStringLiteral("Cancel Request"), MenuAction::cancelRequest));
    MenuItem restore = actionItem(QStringLiteral("Restore Previous Clipboard"),
                                  MenuAction::restorePreviousClipboard);
    // The item stays in the menu and is only disabled, so the items below it don't shift when
    // there is nothing to restore.
    restore.enabled = state.canRestoreClipboard;
    menu.items.push_back(std::move(restore));
    // Only once there is something to get back.
    if (!state.recentAnswerTitles.isEmpty()) {
        Menu recent;
        // The represented object is the position in the list this menu was built from, "0" for the
        // first title. Titles may repeat, so the position is what tells two answers apart. It fits
        // only that list: once an answer is added or removed, an older menu's positions may point
        // at other answers.
        for (qsizetype i = 0; i < state.recentAnswerTitles.size(); ++i)
            recent.items.push_back(actionItem(state.recentAnswerTitles.at(i),
                                              MenuAction::copyRecentAnswer, false,
                                              QString::number(i)));
        recent.items.push_back(MenuItem::separatorItem());
        recent.items.push_back(actionItem(QStringLiteral("Clear"), MenuAction::clearRecentAnswers));
        menu.items.push_back(submenuItem(QStringLiteral("Recent Answers"), std::move(recent)));
    }
    menu.items.push_back(submenuItem(QStringLiteral("Settings"), std::move(settings)));
    menu.items.push_back(
        submenuItem(QStringLiteral("Notification Settings"), std::move(notifications)));
    menu.items.push_back(
        actionItem(QStringLiteral("Set Keyboard Shortcuts"), MenuAction::setShortcuts));
    menu.items.push_back(MenuItem::separatorItem());
    menu.items.push_back(actionItem(QStringLiteral("About Nuvrel"), MenuAction::showAbout));
    MenuItem quit = actionItem(QStringLiteral("Quit"), MenuAction::terminate);
    // Only the key is given here; how it is shown or combined with a modifier is not decided in
    // this model.
    quit.keyEquivalent = QStringLiteral("q");
    menu.items.push_back(std::move(quit));
    return menu;
}

} // namespace nuvrel
