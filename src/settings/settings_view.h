#pragma once

#include "core/types.h"
#include "desktop/credential_store.h"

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
// is shown; the switches show the current settings whenever the window is
// drawn.
//
// Typed texts (the endpoint, the model, the prompt and the API key) are
// stored once typing pauses, when a field is left, when the window closes,
// and before anything reads them: a half-typed address is never used, and
// the file is not rewritten at every keystroke. Clearing the key field
// removes the stored key at once.
//
// The keyring is never waited for: the key is read and written without
// waiting ("Reading the keyring…" shows meanwhile), and a write still going
// when the window closes finishes without it.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    explicit SettingsView(AppDelegate& appDelegate, QWidget* parent = nullptr);
    ~SettingsView() override;

    // Starts writing a key still waiting in the field. False when the
    // keyring refused it at once; the window then says so under the field.
    // A refusal that comes later shows there too, or in an alert once the
    // window is gone.
    bool flushPendingApiKey();
    // Stores the endpoint, model and prompt still waiting in their fields.
    void flushPendingTexts();
    bool hasPendingTexts() const { return endpointPending || modelPending || promptPending; }
    // The same, giving up after `limit` (the program is ending).
    bool flushPendingApiKeyWithin(std::chrono::milliseconds limit);
    bool hasPendingApiKey() const { return apiKeyPending; }

    LLMProvider selectedProvider() const { return provider; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;

private:
    QWidget* buildHeader();
    QWidget* buildForm();
    void addNotificationsSection(QWidget* form, int copy);
    void fill();
    void refreshSwitches();
    void refreshStartAtLogin();
    QString replaceSelectionHelp() const;
    void showProviderTexts();
    void renderLogo();
    void providerChosen(LLMProvider chosen);
    void apiKeyEdited(const QString& text);
    bool writeApiKey(const QString& text);
    bool reportKeyWrite(const QString& text, const CredentialStore::WriteResult& result);
    // Reads the key of the endpoint in force into the field, without waiting.
    void loadApiKey();
    void showKeyCaption();
    void showEndpoint();
    void endpointEdited();
    void presetPicked(int index);
    void storeEndpoint();
    void storeModel();
    void storePrompt();
    void offerModels();
    void fillPromptShortcuts();
    void autoModeFlipped(bool on);

    AppDelegate& appDelegate;
    LLMProvider provider = LLMProvider::openAI;
    bool filling = false;
    bool apiKeyPending = false;
    // The keyring account the key field shows and writes.
    QString keyAccount;
    // Raised with each read of the key: an older read's answer is dropped.
    quint64 keyReadNumber = 0;
    bool readingKey = false;
    bool endpointPending = false;
    bool modelPending = false;
    bool promptPending = false;
    // Providers whose endpoint was edited in this showing; named in the log on close.
    QList<LLMProvider> endpointsEdited;

    QLabel* logo = nullptr;
    QButtonGroup* providerGroup = nullptr;
    QLineEdit* apiKeyField = nullptr;
    QLabel* apiKeyCaption = nullptr;
    QLabel* apiKeyStatus = nullptr;
    QTimer* apiKeyTimer = nullptr;
    QTimer* textTimer = nullptr; // the endpoint, model and prompt fields' pause
    QComboBox* apiEndpointList = nullptr;
    QLineEdit* apiEndpointField = nullptr; // the list's field
    QLabel* apiEndpointStatus = nullptr;
    QLabel* apiEndpointCaption = nullptr;
    QLabel* replaceSelectionCaption = nullptr;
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
