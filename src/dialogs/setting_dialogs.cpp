#include "core/shortcut_names.h"
#include "dialogs/accessory_controls.h"
#include "shell/app_delegate.h"
#include "widgets/modal_alert.h"
#include "widgets/shortcut_recorder.h"

#include <QLineEdit>
#include <QStringList>

namespace {

QLineEdit* makeSingleLineField(QWidget* view, const QString& objectName) {
    auto* field = new QLineEdit(view);
    field->setObjectName(objectName);
    nuvrel::placeAt(field, 0, 0, 300, 24, view->height());
    return field;
}

} // namespace

void AppDelegate::showApiKeyDialog() {
    const QString provider = currentProvider().rawValue();
    const QString current = apiKey();

    ModalAlert alert;
    alert.setMessageText(QStringLiteral("Enter API Key"));
    alert.setInformativeText(QStringLiteral("Please enter your ") + provider +
                             QStringLiteral(" API key"));
    QWidget* view = nuvrel::makeAccessoryView(300, 24);
    QLineEdit* field = makeSingleLineField(view, QStringLiteral("apiKeyField"));
    field->setEchoMode(QLineEdit::Password);
    field->setText(current);
    alert.setAccessoryView(view);
    alert.addButtonWithTitle(QStringLiteral("Save"));
    alert.addButtonWithTitle(QStringLiteral("Cancel"));
    if (desktop.alerts.runModal(alert) != ModalAlert::firstButtonReturn)
        return;

    const QString entered = field->text();
    // Unchanged: nothing to store. This also keeps a key that only came from
    // the environment out of the keyring.
    if (entered == current)
        return;
    const CredentialStore::WriteResult result = setApiKey(entered);
    if (result.ok)
        return;
    QString reason =
        result.error.isEmpty() ? QStringLiteral("the keyring gave no reason") : result.error;
    if (!entered.isEmpty())
        reason.replace(entered, QStringLiteral("[API_KEY]"));
    showAlert(QStringLiteral("API Key Not Saved"),
              (entered.isEmpty() ? QStringLiteral("The stored API key was not removed: ")
                                 : QStringLiteral("The API key was not saved: ")) +
                  reason +
                  QStringLiteral("\n\nNuvrel keeps the key only in your desktop keyring "
                                 "(Secret Service) and never writes it to a file."));
}

void AppDelegate::showCustomModelDialog() {
    const LLMProvider provider = currentProvider();

    ModalAlert alert;
    alert.setMessageText(QStringLiteral("Set Custom Model"));
    alert.setInformativeText(QStringLiteral("Enter the model identifier for ") +
                             provider.rawValue() + QStringLiteral(" (leave empty for default)"));
    QWidget* view = nuvrel::makeAccessoryView(300, 24);
    QLineEdit* field = makeSingleLineField(view, QStringLiteral("customModelField"));
    field->setText(customModel());
    field->setPlaceholderText(provider == LLMProvider::anthropic
                                  ? QStringLiteral("claude-3-haiku-20240307")
                                  : QStringLiteral("gpt-4o"));
    alert.setAccessoryView(view);
    alert.addButtonWithTitle(QStringLiteral("Save"));
    alert.addButtonWithTitle(QStringLiteral("Cancel"));
    if (desktop.alerts.runModal(alert) != ModalAlert::firstButtonReturn)
        return;
    setCustomModel(field->text());
}

void AppDelegate::setShortcuts() {
    ModalAlert alert;
    alert.setMessageText(QStringLiteral("Set Keyboard Shortcuts"));

    constexpr int height = 100;
    QWidget* view = nuvrel::makeAccessoryView(300, height);
    nuvrel::placeAt(nuvrel::makeStaticText(QStringLiteral("Process Text:"), view), 0, 60, 150, 20,
                    height);
    nuvrel::placeAt(
        new ShortcutRecorder(desktop.shortcuts, nuvrel::shortcutNames::processText, view), 150, 60,
        150, 30, height);
    nuvrel::placeAt(nuvrel::makeStaticText(QStringLiteral("Switch Language:"), view), 0, 20, 150,
                    20, height);
    nuvrel::placeAt(
        new ShortcutRecorder(desktop.shortcuts, nuvrel::shortcutNames::switchLanguage, view), 150,
        20, 150, 30, height);
    alert.setAccessoryView(view);
    alert.addButtonWithTitle(QStringLiteral("Save"));
    alert.addButtonWithTitle(QStringLiteral("Cancel"));
    // Whatever a recorder stored stays stored, whichever button closes it.
    if (desktop.alerts.runModal(alert) == ModalAlert::firstButtonReturn)
        setupMenu();
}

void AppDelegate::showAbout() {
    ModalAlert alert;
    alert.setMessageText(QStringLiteral("About Nuvrel"));
    alert.setInformativeText(QStringList{
        QStringLiteral("Nuvrel is a clipboard enhancement tool that uses AI to improve your text."),
        QString(),
        QStringLiteral("Usage:"),
        QStringLiteral("1. Copy text to clipboard (Ctrl+C)"),
        QStringLiteral("2. Press your Nuvrel keyboard shortcut"),
        QStringLiteral("3. Wait for processing"),
        QStringLiteral("4. Paste enhanced text (Ctrl+V)"),
        QString(),
        QStringLiteral("Supported APIs: OpenAI and Anthropic"),
        QString(),
        QStringLiteral("Version: " NUVREL_VERSION),
    }
                                 .join(QLatin1Char('\n')));
    alert.addButtonWithTitle(QStringLiteral("OK"));
    desktop.alerts.runModal(alert);
}
