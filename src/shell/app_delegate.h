#pragma once

#include "core/endpoint_presets.h"
#include "core/recent_answers.h"
#include "core/settings_store.h"
#include "core/types.h"
#include "net/provider_client.h"
#include "shell/desktop.h"

#include <QObject>
#include <QPointer>
#include <QSet>

#include <chrono>
#include <memory>

class QAbstractButton;
class ReplaceSelection;
class ReviewWindow;
class SettingsView;

// The one object that holds Nuvrel's state. Its operations are defined in the
// folder of the subsystem they belong to; this header is the table of contents.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    using Language = ::Language;
    using LanguagePreference = ::LanguagePreference;

    // Intervals in seconds; tests shorten them.
    struct Timing {
        double pulseInterval = 0.8;
        double successTimeout = 3.0;
        double pollInterval = 0.5;
        double toastFade = 0.3;
        // The settings window's key field waits this long after the last
        // keystroke before it writes the keyring.
        double apiKeyWriteDelay = 0.5;
    };

    explicit AppDelegate(Desktop desktop, QObject* parent = nullptr);
    ~AppDelegate() override;

    Desktop desktop;
    SettingsStore settings;
    Timing timing;
    std::unique_ptr<ProviderClient> providerClient;

    // ---- Persisted settings (core/settings_store) ----
    // A key still being typed in the settings window is stored first.
    QString apiKey() const {
        flushPendingSettings();
        return settings.apiKey();
    }
    CredentialStore::WriteResult setApiKey(const QString& v) { return settings.setApiKey(v); }
    CredentialStore::WriteResult setApiKeyWithin(const QString& v,
                                                 std::chrono::milliseconds limit) {
        return settings.setApiKeyWithin(v, limit);
    }
    QString selectedProviderRaw() const { return settings.selectedProviderRaw(); }
    void setSelectedProviderRaw(const QString& v) {
        settings.setSelectedProviderRaw(v);
        settingChanged();
    }
    QString customModel() const { return settings.customModel(); }
    void setCustomModel(const QString& v) { settings.setCustomModel(v); }
    bool playNotificationSounds() const { return settings.playNotificationSounds(); }
    void setPlayNotificationSounds(bool v) {
        settings.setPlayNotificationSounds(v);
        Q_EMIT switchSettingChanged();
        settingChanged();
    }
    bool showNotifications() const { return settings.showNotifications(); }
    void setShowNotifications(bool v) {
        settings.setShowNotifications(v);
        Q_EMIT switchSettingChanged();
        settingChanged();
    }
    QString selectedPromptId() const { return settings.selectedPromptId(); }
    void setSelectedPromptId(const QString& v) {
        settings.setSelectedPromptId(v);
        settingChanged();
    }
    bool isAutoModeEnabled() const { return settings.isAutoModeEnabled(); }
    void setAutoModeEnabled(bool v) {
        settings.setAutoModeEnabled(v);
        Q_EMIT switchSettingChanged();
        settingChanged();
    }
    bool replaceSelection() const { return settings.replaceSelection(); }
    void setReplaceSelection(bool v) {
        settings.setReplaceSelection(v);
        Q_EMIT switchSettingChanged();
        settingChanged();
    }
    QString lastUsedPrompt() const { return settings.lastUsedPrompt(); }
    void setLastUsedPrompt(const QString& v) { settings.setLastUsedPrompt(v); }
    bool reviewAnswers() const { return settings.reviewAnswers(); }
    void setReviewAnswers(bool v) {
        settings.setReviewAnswers(v);
        Q_EMIT switchSettingChanged();
        settingChanged();
    }
    QString selectedLanguageRaw() const { return settings.selectedLanguageRaw(); }
    void setSelectedLanguageRaw(const QString& v) {
        settings.setSelectedLanguageRaw(v);
        settingChanged();
    }

    // ---- In-memory state ----
    QList<Prompt> prompts;
    QList<LanguagePreference> languagePreferences;
    StatusItem* statusItem = nullptr; // set at launch step 5, never replaced
    bool isAutoProcessing = false;
    bool lastOperationSucceeded = false;
    qint64 lastChangeCount = 0;
    // The clipboard text last seen or written by Nuvrel: the same text offered
    // again (its owner exited and a clipboard manager took over) is no new copy.
    std::optional<QString> lastClipboardText;
    std::unique_ptr<RepeatingTimer> clipboardMonitor;
    std::unique_ptr<RepeatingTimer> processingTimer;
    // Raised when a run starts and when it is cancelled: an outcome that
    // carries an older number belongs to no run and is dropped.
    quint64 runNumber = 0;
    // What the last answer replaced, in every format it had: memory only,
    // one level.
    std::optional<ClipboardSnapshot> previousClipboard;
    // Every format of the clipboard the running run read, taken while its
    // request runs, and the clipboard's change count then: while the count
    // stands, that is still what the answer replaces.
    struct PendingSnapshot;
    std::shared_ptr<PendingSnapshot> runSnapshot;
    qint64 runClipboardChangeCount = -1;

    // ---- Preference store (shell/app_delegate.cpp, logic in core) ----
    void loadPrompts();
    void seedDefaultPrompt();
    void savePrompts();
    void loadLanguagePreferences();
    void saveLanguagePreferences();
    // An in-program change to the library or the language list, made to what
    // the file holds now (see nuvrel::updatePrompts) and saved.
    void updatePrompts(const std::function<void(QList<Prompt>&)>& change);
    void updateLanguagePreferences(const std::function<void(QList<LanguagePreference>&)>& change);
    // The file was edited outside the program: the lists, the auto mode and
    // the menu follow what it holds now.
    void preferencesChangedOutside();
    std::optional<Prompt> selectedPrompt() const;
    LLMProvider currentProvider() const { return settings.currentProvider(); }
    Language currentLanguage() const { return settings.currentLanguage(); }

    // ---- Startup (shell/startup.cpp) ----
    void applicationDidFinishLaunching();
    void registerShortcuts();
    void setApplicationIcon();

    // ---- Desktop services (shell/alert.cpp) ----
    void showAlert(const QString& title, const QString& message);

    // ---- Status menu (shell/status_menu.cpp) ----
    void setupMenu();
    // Any setting the menu shows may have changed (here, in the settings
    // window, in a dialog, in the registry or in the file): the menu is
    // rebuilt once the current event is done, if it would look different.
    void settingChanged();
    // Runs the action a chosen menu item carries.
    void performAction(const MenuItem& sender);
    void toggleShowNotifications();
    void toggleNotificationSounds();
    void selectProvider(const MenuItem& sender);
    void selectLanguage(const MenuItem& sender);
    void toggleStartAtLogin();
    void terminate();

    // ---- Start at login (shell/start_at_login.cpp) ----
    bool startsAtLogin() const { return desktop.loginItem.isEnabled(); }
    // An alert says why when the change cannot be made. True when it was made.
    bool setStartsAtLogin(bool on);

    // ---- Status icon (shell/status_icon.cpp) ----
    static const QString nuvrelIconSVG;
    static const QString nuvrelColoredIconSVG;
    static const QString nuvrelGreenIconSVG;
    static const QString nuvrelYellowIconSVG;
    // The glyphs' size in the tray, in points. The idle glyph is drawn at
    // build time at this size (resources/prerender_icons.cpp).
    static constexpr double statusIconSize = 18;
    // The monochrome idle glyph as the icon theme has it (installed with the
    // program), which panels recolour for themselves.
    static const QString nuvrelSymbolicIconName;
    // The idle glyph's colour in auto mode.
    static const QColor autoModeTint;
    void updateStatusIcon();

    // ---- Processing run (processing/processing_run.cpp) ----
    void processClipboardText();
    // The run a shortcut or "--process" starts: on the focused window's
    // selection, replaced in place, when "Replace the Selection" is on and
    // keys can be sent; on the clipboard otherwise.
    void processSelection();
    // The same with this prompt's text; the selected prompt stays as it is.
    void processWithPrompt(const QString& promptIdText);
    void toggleReplaceSelection() { setReplaceSelection(!replaceSelection()); }
    // Takes and replaces selections; made with the first such run.
    std::shared_ptr<ReplaceSelection> selectionReplacer;
    // The run whose answer goes over a selection.
    quint64 selectionRun = 0;
    // Aborts the running request, leaving the clipboard as it is.
    void cancelRequest();
    // Swaps the clipboard with what the last answer (or restore) replaced.
    void restorePreviousClipboard();
    // Delivers an outcome as a finished request would. Tests use it to put the
    // program's own answer on the clipboard without a service.
    void deliverProcessingResult(const ProviderOutcome& outcome, const QString& savedTitle);
    // With the key read from the keyring now, or with `key`.
    ProcessingSettings makeProcessingSettings() const;
    ProcessingSettings makeProcessingSettings(const QString& key) const;

    // ---- Review window (review/review_flow.cpp) ----
    // Opens the window first, with the instruction field focused, whatever
    // "Review Answers" says.
    void askNuvrel();
    // A run whose answer is shown before it is used: `prompt` for a
    // prompt's own shortcut, else the selected prompt.
    void reviewClipboardText(const std::optional<Prompt>& prompt, bool askFirst);
    void toggleReviewAnswers() { setReviewAnswers(!reviewAnswers()); }
    // This session's answers, memory only.
    nuvrel::RecentAnswers recentAnswers;
    void copyRecentAnswer(int index);
    void clearRecentAnswers();
    // The window while it is open.
    ReviewWindow* openReviewWindow() const;

    // ---- Endpoints and models (processing/endpoints.cpp) ----
    // The services the endpoint field offers by name (nuvrel::endpointPresets;
    // tests point one at their own server).
    QList<nuvrel::EndpointPreset> endpointPresets = nuvrel::endpointPresets();
    QString storedBaseUrl(LLMProvider provider) const { return settings.baseUrl(provider); }
    // Stores a typed base URL (trimmed) if it passes the check; otherwise
    // stores nothing and returns why.
    QString setStoredBaseUrl(LLMProvider provider, const QString& base);
    // Names each endpoint other than a public service, and where it comes from.
    void logEndpointsInForce() const;
    // Names one provider's endpoint in force, after the user changed it.
    void logEndpointInForce(LLMProvider provider) const;
    // The current provider's models at the endpoint in force, from the cache
    // while endpoint and key are unchanged. A failure logs one line and gives
    // an empty list. The key is read without waiting; `done` runs later.
    void fetchModelList(std::function<void(const QStringList&)> done);
    void fetchModelListWith(LLMProvider provider, const QString& storedBase, const QString& key,
                            std::function<void(const QStringList&)> done);
    struct ModelListCache {
        QString endpoint;
        QByteArray keyDigest;
        QStringList models;
    };
    std::optional<ModelListCache> modelListCache;

    // ---- Clipboard auto mode (automode/clipboard_watcher.cpp) ----
    void toggleAutoMode();
    void startClipboardMonitoring();
    void stopClipboardMonitoring();
    void checkClipboard();
    void announceCapturedText();

    // ---- Feedback (feedback/notifications.cpp, feedback/toast.cpp) ----
    void requestNotificationAuthorization();
    void showNotification(const QString& title, const QString& body);
    void showToast(const QString& message, double duration);

    // ---- Prompt library dialogs (dialogs/prompt_dialogs.cpp) ----
    void selectPrompt(const MenuItem& sender);
    // With `text` filled in ("Save as Prompt…" of the review window).
    void createPrompt(const QString& text = {});
    void editSelectedPrompt();
    void deleteSelectedPrompt();
    // Each prompt's own shortcut ("prompt_<id>") runs processWithPrompt.
    // Adds the handler of each prompt that has none yet.
    void registerPromptShortcuts();

    // ---- Languages (dialogs/language_dialogs.cpp) ----
    void cycleLanguage();
    void switchToLanguage(Language language);
    void registerLanguageShortcuts();
    void manageLanguagePreferences();
    void toggleFavorite(QAbstractButton* sender);
    void toggleCycling(QAbstractButton* sender);
    void setLanguageShortcut(QAbstractButton* sender);

    // ---- Setting dialogs (dialogs/setting_dialogs.cpp) ----
    // The "Enter API Key" and "Set Custom Model" dialogs (menu actions
    // "setAPIKey" and "setCustomModel").
    void showApiKeyDialog();
    void showCustomModelDialog();
    // The "Set API Endpoint" dialog (menu action "setAPIEndpoint").
    void showApiEndpointDialog();
    void setShortcuts();
    void showAbout();

    // ---- Settings window (settings/settings_view.cpp) ----
    void showSettingsWindow();
    // Stores what the settings window still holds back (texts and a key
    // being typed; the key's write may still be going when this returns).
    void flushPendingSettings() const;
    // Only a key being typed counts: storing it may bring up a prompt.
    bool hasPendingSettings() const;
    void flushPendingTextSettings() const;
    // The same on the way out: gives up after `limit`, and the log then says
    // that the key was not saved.
    void flushPendingSettingsWithin(std::chrono::milliseconds limit) const;
    // How long quitting waits for the keyring to take a key being typed;
    // the program ends within two seconds of a quit, whatever the keyring does.
    static constexpr std::chrono::milliseconds quitSaveLimit{1500};
    // Stores the key of a keyring account without waiting; `done` gets the
    // result exactly once.
    void writeApiKeyAsync(const QString& key, const QString& account,
                          CredentialStore::WriteCallback done);
    // The "API Key Not Saved" alert.
    void reportApiKeyNotSaved(const QString& entered, const CredentialStore::WriteResult& result);

Q_SIGNALS:
    // One of the settings the settings window shows as a switch was assigned.
    void switchSettingChanged();

private:
    void runProcessing(const std::optional<Prompt>& prompt,
                       const std::optional<QString>& selectedText = std::nullopt);
    void runOnSelection(const std::optional<Prompt>& prompt);
    // Made with the first run on a selection.
    ReplaceSelection& replacer();
    // Takes the focused window's selection as the run in flight, for a plain
    // run and a reviewed one alike. `then` gets the selected text, or none
    // when nothing was selected and the clipboard is the user's again; it is
    // not called when the user still held the shortcut (they are told), on
    // a cancel, or when a newer run came first.
    void takeSelection(std::function<void(const std::optional<QString>& selected)> then);
    // A reviewed run on the focused window's selection, taken before the
    // window opens, when "Replace the Selection" is on and keys can be
    // sent; on the clipboard otherwise.
    void reviewSelection(const std::optional<Prompt>& prompt, bool askFirst);
    // `onSelection`: the answer may replace the selection just taken.
    void openReview(const std::optional<Prompt>& prompt, bool askFirst, const QString& text,
                    bool onSelection);

    QPointer<SettingsView> settingsWindow;
    QPointer<ReviewWindow> reviewWindow;
    // Shortcut names that have their handler; the registry keeps every handler added.
    QSet<QString> promptShortcutHandlers;
    void refreshMenu();
    Menu buildMenu() const;

    bool menuRefreshQueued = false;
    std::optional<Menu> shownMenu; // as built, before any title set on it
};
