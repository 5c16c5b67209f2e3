#pragma once

#include "core/types.h"

#include <QWidget>

#include <chrono>
#include <optional>

class AppDelegate;
class QAbstractButton;
class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTimer;
class ToggleSwitch;

// The settings window: a fixed 450 x 600 form that edits the same settings as
// the status menu and the dialogs. Text values are filled each time the window
// is shown and written through on every change; the switches show the current
// settings whenever the window is drawn.
//
// The API key is the exception to writing at once: keyring writes are slow
// enough to make typing stutter, so the key is written once typing pauses,
// when the window closes, and before anything reads it. Clearing the field
// removes the stored key at once.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    explicit SettingsView(AppDelegate& appDelegate, QWidget* parent = nullptr);
    ~SettingsView() override;

    // Writes a key still waiting in the field. False when the keyring refused
    // it; the window then says so under the field.
    bool flushPendingApiKey();
    // The same, giving up after `limit` (the program is ending).
    bool flushPendingApiKeyWithin(std::chrono::milliseconds limit);
    bool hasPendingApiKey() const { return apiKeyPending; }

    LLMProvider selectedProvider() const { return provider; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    QWidget* buildHeader();
    QWidget* buildForm();
    void addNotificationsSection(QWidget* form, int copy);
    void fill();
    void refreshSwitches();
    void refreshStartAtLogin();
    void showProviderTexts();
    void renderLogo();
    void providerChosen(LLMProvider chosen);
    void apiKeyEdited(const QString& text);
    bool writeApiKey(const QString& text,
                     std::optional<std::chrono::milliseconds> limit = std::nullopt);
    void showEndpoint();
    void endpointEdited(const QString& text);
    void offerModels();
    void fillPromptShortcuts();
    void autoModeFlipped(bool on);

    AppDelegate& appDelegate;
    LLMProvider provider = LLMProvider::openAI;
    bool filling = false;
    bool apiKeyPending = false;
    // Providers whose endpoint was edited in this showing; named in the log on close.
    QList<LLMProvider> endpointsEdited;

    QLabel* logo = nullptr;
    QButtonGroup* providerGroup = nullptr;
    QLineEdit* apiKeyField = nullptr;
    QLabel* apiKeyCaption = nullptr;
    QLabel* apiKeyStatus = nullptr;
    QTimer* apiKeyTimer = nullptr;
    QLineEdit* apiEndpointField = nullptr;
    QLabel* apiEndpointStatus = nullptr;
    QLabel* apiEndpointCaption = nullptr;
    QComboBox* customModelList = nullptr;
    QLineEdit* customModelField = nullptr; // the list's field
    QPlainTextEdit* promptEditor = nullptr;
    QWidget* promptShortcuts = nullptr; // a row per prompt: its name and its recorder
    QList<ToggleSwitch*> showNotificationSwitches;
    QList<ToggleSwitch*> soundSwitches;
    ToggleSwitch* autoModeSwitch = nullptr;
    ToggleSwitch* startAtLoginSwitch = nullptr;
    ToggleSwitch* replaceSelectionSwitch = nullptr;
};
