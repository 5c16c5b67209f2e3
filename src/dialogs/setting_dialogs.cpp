/*
 * Runs the modal dialogs for the provider's API key, model and endpoint and for two of the
 * shortcuts, and shows the about box. Each builds a ModalAlert and waits in
 * desktop.alerts.runModal; the setting dialogs go on only when the first button, Save, closed it.
 * Key, model and endpoint are read into a field before the alert runs and written through the
 * delegate's setters after it. The shortcut recorders work on the registry themselves, so Save
 * there only leads to setupMenu.
 */
#include "core/provider_protocol.h"
#include "core/shortcut_names.h"
#include "dialogs/accessory_controls.h"
#include "shell/app_delegate.h"
#include "widgets/modal_alert.h"
#include "widgets/shortcut_recorder.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStringList>

namespace {

// The view needs its final height before this call, because placeAt counts from the bottom edge.
// In a view 24 high the field fills it; in a taller one it sits at the bottom until the caller
// places it again.
QLineEdit* makeSingleLineField(QWidget* view, const QString& objectName) {
    auto* field = new QLineEdit(view);
    field->setObjectName(objectName);
    nuvrel::placeAt(field, 0, 0, 300, 24, view->height());
    return field;
}

} // namespace

namespace nuvrel {

QComboBox* makeModelList(QWidget* parent, const QString& objectName) {
    auto* list = new QComboBox(parent);
    list->setObjectName(objectName + QStringLiteral("List"));
    list->setEditable(true);
    // Typed names are the setting; the offered ones only fill the field.
    list->setInsertPolicy(QComboBox::NoInsert);
    // lineEdit() is null until setEditable(true) has run. The plain name goes to this inner field,
    // as its text is the setting; the combo box around it has "List" added.
    list->lineEdit()->setObjectName(objectName);
    return list;
}

// Replaces the offered names without touching what was typed: with "my-model" in the field and two
// names offered, the list ends up with those two, none of them current, and the field still reads
// "my-model".
void offerModels(QComboBox* list, const QStringList& models) {
    const QString typed = list->currentText();
    // Holds until return, so listeners of the combo box hear neither the passing texts nor the
    // restored one.
    const QSignalBlocker block(list);
    list->clear();
    list->addItems(models);
    // Filling an empty combo box makes its first entry current and shows it in the field.
    // Deselecting clears the field, so the typed text has to be put back last.
    list->setCurrentIndex(-1);
    list->setEditText(typed);
}

} // namespace nuvrel

void AppDelegate::showApiKeyDialog() {
    const LLMProvider provider = currentProvider();
    const QString stored = storedBaseUrl(provider);
    // Set for the endpoint in force, which names it when it is one of the user's own.
    const bool ownEndpoint = nuvrel::keyAccount(provider, stored) != CredentialStore::publicAccount;
    const QString current = apiKey();

    ModalAlert alert;
    alert.setMessageText(QStringLiteral("Enter API Key"));
    alert.setInformativeText(ownEndpoint ? QStringLiteral("API key for ") +
                                               nuvrel::keyOwnerName(provider, stored)
                                         : QStringLiteral("Please enter your ") +
                                               provider.rawValue() + QStringLiteral(" API key"));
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
    if (!result.ok)
        reportApiKeyNotSaved(entered, result);
}

void AppDelegate::showCustomModelDialog() {
    const LLMProvider provider = currentProvider();

    ModalAlert alert;
    alert.setMessageText(QStringLiteral("Set Custom Model"));
    alert.setInformativeText(QStringLiteral("Enter the model identifier for ") +
                             provider.rawValue() + QStringLiteral(" (leave empty for default)"));
    QWidget* view = nuvrel::makeAccessoryView(300, 24);
    QComboBox* list = nuvrel::makeModelList(view, QStringLiteral("customModelField"));
    nuvrel::placeAt(list, 0, 0, 300, 24, view->height());
    // Set before the fetch starts, so offerModels finds this text, or whatever was typed over it,
    // and keeps it.
    list->setEditText(customModel());
    list->lineEdit()->setPlaceholderText(provider == LLMProvider::anthropic
                                             ? QStringLiteral("claude-3-haiku-20240307")
                                             : QStringLiteral("gpt-4o"));
    // The list arrives while the dialog is open, or never; the field works either way.
    fetchModelList([guard = QPointer<QComboBox>(list)](const QStringList& models) {
        // The guard turns null when the list is destroyed, so an answer that comes after that is
        // dropped. An empty answer leaves the list as it was.
        if (guard && !models.isEmpty())
            nuvrel::offerModels(guard, models);
    });
    alert.setAccessoryView(view);
    alert.addButtonWithTitle(QStringLiteral("Save"));
    alert.addButtonWithTitle(QStringLiteral("Cancel"));
    if (desktop.alerts.runModal(alert) != ModalAlert::firstButtonReturn)
        return;
    // The text is what counts, not the current index, so a name that was not on offer is stored
    // too.
    setCustomModel(list->currentText());
}

// When the environment sets the endpoint, the dialog only shows the address in force, read-only,
// and stores nothing. Otherwise it starts from the stored address and checks the text after each
// change.
void AppDelegate::showApiEndpointDialog() {
    const LLMProvider provider = currentProvider();
    const nuvrel::EndpointChoice choice = nuvrel::endpointChoice(provider, storedBaseUrl(provider));
    const bool overridden = choice.origin == nuvrel::EndpointOrigin::environment;
    const QString variable = QLatin1String(nuvrel::baseUrlEnvironmentVariable(provider));

    ModalAlert alert;
    alert.setMessageText(QStringLiteral("Set API Endpoint"));
    alert.setInformativeText(
        overridden ? QStringLiteral("The ") + provider.rawValue() +
                         QStringLiteral(" endpoint is set by ") + variable +
                         QStringLiteral(", which overrides this setting.")
                   : QStringLiteral("Enter the base URL of the ") + provider.rawValue() +
                         QStringLiteral(" API (leave empty for the public service)"));
    constexpr int height = 44;
    QWidget* view = nuvrel::makeAccessoryView(300, height);
    QLineEdit* field = makeSingleLineField(view, QStringLiteral("apiEndpointField"));
    // Moved up from the bottom: in a view 44 high the field now spans 20 to 44, which leaves 0 to
    // 18 for the status text.
    nuvrel::placeAt(field, 0, 20, 300, 24, height);
    field->setPlaceholderText(nuvrel::defaultBaseUrl(provider));
    field->setText(overridden ? choice.base : storedBaseUrl(provider));
    field->setReadOnly(overridden);
    QLabel* reason = nuvrel::makeStaticText(QString(), view);
    reason->setObjectName(QStringLiteral("apiEndpointStatus"));
    nuvrel::placeAt(reason, 0, 0, 300, 18, height);
    alert.setAccessoryView(view);
    QPushButton* save = alert.addButtonWithTitle(QStringLiteral("Save"));
    alert.addButtonWithTitle(QStringLiteral("Cancel"));
    // An empty problem enables Save. An overridden address is not checked, so the button stays
    // enabled there, though it only closes the dialog.
    auto check = [field, reason, save, overridden] {
        const QString problem =
            overridden ? QString() : nuvrel::baseUrlProblem(field->text().trimmed());
        reason->setText(problem);
        save->setEnabled(problem.isEmpty());
    };
    QObject::connect(field, &QLineEdit::textChanged, view, check);
    // The text was set before the signal was connected, so the stored address gets its first check
    // here.
    check();
    if (desktop.alerts.runModal(alert) != ModalAlert::firstButtonReturn || overridden)
        return;
    // Refused text is never stored; the button was off while it showed.
    const QString before = storedBaseUrl(provider);
    // An empty return means the address was accepted. Comparing the stored value before and after
    // avoids a log line when Save changed nothing.
    if (setStoredBaseUrl(provider, field->text()).isEmpty() && storedBaseUrl(provider) != before)
        logEndpointInForce(provider);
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
    // The empty strings become blank lines in the join. NUVREL_VERSION must expand to a string
    // literal, since it is concatenated at compile time.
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
        // The notice the GPL asks an interactive program to show.
        QStringLiteral("Licence: GNU GPL version 3 or later, with no warranty"),
    }
                                 .join(QLatin1Char('\n')));
    alert.addButtonWithTitle(QStringLiteral("OK"));
    desktop.alerts.runModal(alert);
}
