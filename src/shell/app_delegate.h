#pragma once

#include "core/settings_store.h"
#include "core/types.h"
#include "net/provider_client.h"
#include "shell/desktop.h"

#include <QObject>
#include <QPointer>

#include <memory>

class QAbstractButton;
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
    QString selectedProviderRaw() const { return settings.selectedProviderRaw(); }
    void setSelectedProviderRaw(const QString& v) { settings.setSelectedProviderRaw(v); }
    QString customModel() const { return settings.customModel(); }
    void setCustomModel(const QString& v) { settings.setCustomModel(v); }
    bool playNotificationSounds() const { return settings.playNotificationSounds(); }
    void setPlayNotificationSounds(bool v) {
        settings.setPlayNotificationSounds(v);
        Q_EMIT switchSettingChanged();
    }
    bool showNotifications() const { return settings.showNotifications(); }
    void setShowNotifications(bool v) {
        settings.setShowNotifications(v);
        Q_EMIT switchSettingChanged();
    }
    QString selectedPromptId() const { return settings.selectedPromptId(); }
    void setSelectedPromptId(const QString& v) { settings.setSelectedPromptId(v); }
    bool isAutoModeEnabled() const { return settings.isAutoModeEnabled(); }
    void setAutoModeEnabled(bool v) {
        settings.setAutoModeEnabled(v);
        Q_EMIT switchSettingChanged();
    }
    QString lastUsedPrompt() const { return settings.lastUsedPrompt(); }
    void setLastUsedPrompt(const QString& v) { settings.setLastUsedPrompt(v); }
    QString selectedLanguageRaw() const { return settings.selectedLanguageRaw(); }
    void setSelectedLanguageRaw(const QString& v) { settings.setSelectedLanguageRaw(v); }

    // ---- In-memory state ----
    QList<Prompt> prompts;
    QList<LanguagePreference> languagePreferences;
    StatusItem* statusItem = nullptr; // set at launch step 5, never replaced
    bool isAutoProcessing = false;
    bool lastOperationSucceeded = false;
    qint64 lastChangeCount = 0;
    std::unique_ptr<RepeatingTimer> clipboardMonitor;
    std::unique_ptr<RepeatingTimer> processingTimer;

    // ---- Preference store (shell/app_delegate.cpp, logic in core) ----
    void loadPrompts();
    void seedDefaultPrompt();
    void savePrompts();
    void loadLanguagePreferences();
    void saveLanguagePreferences();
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
    // Runs the action a chosen menu item carries.
    void performAction(const MenuItem& sender);
    void toggleShowNotifications();
    void toggleNotificationSounds();
    void selectProvider(const MenuItem& sender);
    void selectLanguage(const MenuItem& sender);
    void terminate();

    // ---- Status icon (shell/status_icon.cpp) ----
    static const QString nuvrelIconSVG;
    static const QString nuvrelColoredIconSVG;
    static const QString nuvrelGreenIconSVG;
    static const QString nuvrelYellowIconSVG;
    // The monochrome idle glyph as the icon theme has it (installed with the
    // program), which panels recolour for themselves.
    static const QString nuvrelSymbolicIconName;
    // The idle glyph's colour in auto mode.
    static const QColor autoModeTint;
    void updateStatusIcon();

    // ---- Processing run (processing/processing_run.cpp) ----
    void processClipboardText();
    // Delivers an outcome as a finished request would. Tests use it to put the
    // program's own answer on the clipboard without a service.
    void deliverProcessingResult(const ProviderOutcome& outcome, const QString& savedTitle);
    ProcessingSettings makeProcessingSettings() const;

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
    void createPrompt();
    void editSelectedPrompt();
    void deleteSelectedPrompt();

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
    void setShortcuts();
    void showAbout();

    // ---- Settings window (settings/settings_view.cpp) ----
    void showSettingsWindow();
    // Stores what the settings window still holds back (a key being typed).
    void flushPendingSettings() const;

Q_SIGNALS:
    // One of the settings the settings window shows as a switch was assigned.
    void switchSettingChanged();

private:
    QPointer<SettingsView> settingsWindow;
};
