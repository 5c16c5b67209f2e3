/*
 * Fills the tray item's menu from the delegate's current settings and carries the chosen entry
 * back to the method that handles it. buildMenu takes a snapshot of the state, setupMenu installs
 * the resulting menu and remembers it in shownMenu, and refreshMenu builds a new one to compare
 * with that copy. A chosen entry comes back through the handler that setupMenu attaches and is
 * dispatched by performAction. Until setupMenu has run once with a status item present,
 * refreshMenu does nothing.
 */
#include "core/menu_builder.h"
#include "core/shortcut_names.h"
#include "shell/app_delegate.h"

#include <QPointer>

#include <algorithm>

namespace {

// Turns the registry's empty text into no value, so that callers skip the entry with a plain test
// and their maps never hold an empty shortcut text.
std::optional<QString> shortcutText(const ShortcutRegistry& registry, const QString& name) {
    const QString text = registry.displayText(name);
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

} // namespace

// Only reads the delegate, which is what lets refreshMenu build a trial menu without touching the
// one on show.
Menu AppDelegate::buildMenu() const {
    nuvrel::StatusMenuState state;
    state.processShortcutText = shortcutText(desktop.shortcuts, nuvrel::shortcutNames::processText);
    state.selectedProviderRaw = selectedProviderRaw();
    state.languagePreferences = languagePreferences;
    for (const LanguagePreference& preference : languagePreferences) {
        // A language that is not a favourite gets no shortcut text, even when the registry has one
        // under its name.
        if (!preference.isFavorite)
            continue;
        if (const auto text =
                shortcutText(desktop.shortcuts, nuvrel::languageShortcutName(preference.language)))
            state.languageShortcutTexts.insert(preference.language.rawValue(), *text);
    }
    state.selectedLanguageRaw = selectedLanguageRaw();
    state.prompts = prompts;
    for (const Prompt& prompt : std::as_const(prompts))
        if (const auto text =
                shortcutText(desktop.shortcuts, nuvrel::promptShortcutName(prompt.idText())))
            state.promptShortcutTexts.insert(prompt.idText(), *text);
    state.selectedPromptId = selectedPromptId();
    state.showNotifications = showNotifications();
    state.playNotificationSounds = playNotificationSounds();
    state.startAtLogin = startsAtLogin();
    state.replaceSelection = replaceSelection();
    // A copy taken at this moment, like the other values: a menu already installed keeps the old
    // state until refreshMenu or setupMenu runs again.
    state.requestRunning = isAutoProcessing;
    state.canRestoreClipboard = previousClipboard.has_value();
    state.reviewAnswers = reviewAnswers();
    for (const QString& answer : recentAnswers.items())
        state.recentAnswerTitles << nuvrel::RecentAnswers::title(answer);
    return nuvrel::buildStatusMenu(state);
}

void AppDelegate::setupMenu() {
    if (!statusItem)
        return;

    // The item outlives no delegate in practice, but its handler must not keep
    // one alive or reach a destroyed one.
    statusItem->setActionHandler([weak = QPointer<AppDelegate>(this)](const MenuItem& sender) {
        if (weak)
            weak->performAction(sender);
    });
    // Kept as the reference for refreshMenu, so it must be the same menu that is handed to the
    // status item on the next line.
    shownMenu = buildMenu();
    statusItem->setMenu(*shownMenu);
}

void AppDelegate::settingChanged() {
    // Later, not now: the menu that sent an action may still be open, and a
    // dialog may change several settings in a row.
    if (menuRefreshQueued)
        return;
    // Three changes made before the event loop runs again find the flag set after the first one
    // and lead to a single refresh.
    menuRefreshQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the refresh, so that a change made while refreshMenu runs queues
            // another pass instead of being dropped.
            menuRefreshQueued = false;
            refreshMenu();
        },
        Qt::QueuedConnection);
}

void AppDelegate::refreshMenu() {
    // Before launch built the first menu there is nothing to bring up to date.
    if (!statusItem || !shownMenu)
        return;
    // The menu built here serves only the comparison; setupMenu builds its own, so a real change
    // costs two builds.
    if (!sameMenu(buildMenu(), *shownMenu))
        setupMenu();
}

// There is no default label, so a compiler that warns about unhandled enumerators points here when
// MenuAction gains a value; without a case the new entry would do nothing.
void AppDelegate::performAction(const MenuItem& sender) {
    switch (sender.action) {
    case MenuAction::none:
        return;
    case MenuAction::processClipboardText:
        processClipboardText();
        return;
    case MenuAction::cancelRequest:
        cancelRequest();
        return;
    case MenuAction::restorePreviousClipboard:
        restorePreviousClipboard();
        return;
    case MenuAction::toggleReviewAnswers:
        toggleReviewAnswers();
        return;
    case MenuAction::copyRecentAnswer:
        // The number travels as text: "2" becomes 2, while a missing or unreadable text becomes 0.
        copyRecentAnswer(sender.representedObject.value_or(QString()).toInt());
        return;
    case MenuAction::clearRecentAnswers:
        clearRecentAnswers();
        return;
    case MenuAction::selectProvider:
        selectProvider(sender);
        return;
    case MenuAction::selectLanguage:
        selectLanguage(sender);
        return;
    case MenuAction::manageLanguagePreferences:
        manageLanguagePreferences();
        return;
    case MenuAction::setCustomModel:
        showCustomModelDialog();
        return;
    case MenuAction::setAPIKey:
        showApiKeyDialog();
        return;
    case MenuAction::setAPIEndpoint:
        showApiEndpointDialog();
        return;
    case MenuAction::createPrompt:
        createPrompt();
        return;
    case MenuAction::editSelectedPrompt:
        editSelectedPrompt();
        return;
    case MenuAction::deleteSelectedPrompt:
        deleteSelectedPrompt();
        return;
    case MenuAction::selectPrompt:
        selectPrompt(sender);
        return;
    case MenuAction::toggleShowNotifications:
        toggleShowNotifications();
        return;
    case MenuAction::toggleNotificationSounds:
        toggleNotificationSounds();
        return;
    case MenuAction::setShortcuts:
        setShortcuts();
        return;
    case MenuAction::showAbout:
        showAbout();
        return;
    case MenuAction::toggleReplaceSelection:
        toggleReplaceSelection();
        return;
    case MenuAction::toggleStartAtLogin:
        toggleStartAtLogin();
        return;
    case MenuAction::terminate:
        terminate();
        return;
    }
}

void AppDelegate::toggleShowNotifications() {
    // Written before setupMenu, because buildMenu reads the setting back; in the other order the
    // new menu would still show the old choice.
    setShowNotifications(!showNotifications());
    setupMenu();
}

void AppDelegate::toggleNotificationSounds() {
    setPlayNotificationSounds(!playNotificationSounds());
    setupMenu();
}

void AppDelegate::toggleStartAtLogin() {
    setStartsAtLogin(!startsAtLogin());
}

void AppDelegate::selectProvider(const MenuItem& sender) {
    if (!sender.representedObject)
        return;
    const QString raw = *sender.representedObject;
    // Stored at once rather than in the queued block, so a refresh that happens to run earlier
    // already sees the new provider. The block holds its own copy of the text, since it runs after
    // this call has returned and sender may be gone by then.
    setSelectedProviderRaw(raw);
    // The menu that sent this action is still open on some desktops; it is
    // replaced only after the action has returned.
    desktop.mainQueue.async([weak = QPointer<AppDelegate>(this), raw] {
        if (!weak)
            return;
        weak->refreshMenu();
        weak->showNotification(QStringLiteral("LLM Provider Changed"),
                               QStringLiteral("Now using ") + raw);
    });
}

// Follows the same order as selectProvider: store the choice now, then refresh the menu and notify
// from the main queue. An entry without a represented object leaves the selection as it was.
void AppDelegate::selectLanguage(const MenuItem& sender) {
    if (!sender.representedObject)
        return;
    const QString raw = *sender.representedObject;
    setSelectedLanguageRaw(raw);
    desktop.mainQueue.async([weak = QPointer<AppDelegate>(this), raw] {
        if (!weak)
            return;
        weak->refreshMenu();
        weak->showNotification(QStringLiteral("Language Changed"),
                               QStringLiteral("Now using language: ") + raw);
    });
}

void AppDelegate::terminate() {
    // A key still being typed goes to the keyring first, for as long as the
    // keyring answers promptly; quitting is never held up by it.
    flushPendingSettingsWithin(quitSaveLimit);
    desktop.application.terminate();
}
