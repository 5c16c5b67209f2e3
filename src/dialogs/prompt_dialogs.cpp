#include "core/shortcut_names.h"
#include "dialogs/accessory_controls.h"
#include "shell/app_delegate.h"
#include "widgets/modal_alert.h"
#include "widgets/shortcut_recorder.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>

#include <optional>

namespace {

struct PromptForm {
    QWidget* view = nullptr;
    QLineEdit* nameField = nullptr;
    QPlainTextEdit* textView = nullptr;
};

// The form create and edit share: name and text at fixed frames, and under
// them the recorder of the prompt's own shortcut (stored under `shortcutName`).
PromptForm makePromptForm(ShortcutRegistry& shortcuts, const QString& shortcutName) {
    constexpr int height = 140;
    PromptForm form;
    form.view = nuvrel::makeAccessoryView(400, height);

    auto* nameLabel = nuvrel::makeStaticText(QStringLiteral("Name:"), form.view);
    nuvrel::placeAt(nameLabel, 0, 110, 100, 20, height);

    form.nameField = new QLineEdit(form.view);
    form.nameField->setObjectName(QStringLiteral("nameField"));
    nuvrel::placeAt(form.nameField, 110, 110, 290, 24, height);

    auto* promptLabel = nuvrel::makeStaticText(QStringLiteral("Prompt:"), form.view);
    nuvrel::placeAt(promptLabel, 0, 70, 100, 20, height);

    form.textView = new QPlainTextEdit(form.view);
    form.textView->setObjectName(QStringLiteral("promptTextView"));
    form.textView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    form.textView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    form.textView->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    form.textView->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    // Return inserts a line break here; Tab moves on, so the buttons stay
    // reachable from the keyboard.
    form.textView->setTabChangesFocus(true);
    QFont font = form.textView->font();
    font.setPixelSize(12);
    form.textView->setFont(font);
    nuvrel::placeAt(form.textView, 110, 40, 290, 60, height);

    // Made last, so Tab reaches it after the text.
    auto* shortcutLabel = nuvrel::makeStaticText(QStringLiteral("Shortcut:"), form.view);
    nuvrel::placeAt(shortcutLabel, 0, 5, 100, 20, height);
    auto* recorder = new ShortcutRecorder(shortcuts, shortcutName, form.view);
    recorder->setObjectName(QStringLiteral("promptShortcutRecorder"));
    nuvrel::placeAt(recorder, 110, 0, 150, 30, height);

    return form;
}

struct PromptEntry {
    QString name;
    QString text;
};

// Runs the form in a Save/Cancel alert. What was entered, or none when Save
// did not close it or the name was left empty.
std::optional<PromptEntry> runPromptForm(Alerts& alerts, const QString& message,
                                         const QString& informative, const PromptForm& form) {
    ModalAlert alert;
    alert.setMessageText(message);
    alert.setInformativeText(informative);
    alert.setAccessoryView(form.view);
    alert.addButtonWithTitle(QStringLiteral("Save"));
    alert.addButtonWithTitle(QStringLiteral("Cancel"));
    if (alerts.runModal(alert) != ModalAlert::firstButtonReturn)
        return std::nullopt;
    const QString name = form.nameField->text();
    if (name.isEmpty())
        return std::nullopt;
    return PromptEntry{name, form.textView->toPlainText()};
}

} // namespace

void AppDelegate::selectPrompt(const MenuItem& sender) {
    if (!sender.representedObject)
        return;
    const QString idText = *sender.representedObject;
    setSelectedPromptId(idText);
    if (const auto prompt = nuvrel::findPrompt(prompts, idText))
        setLastUsedPrompt(prompt->text);

    // After the action has returned; the name is looked up when the step runs.
    desktop.mainQueue.async([self = QPointer<AppDelegate>(this), idText] {
        if (!self)
            return;
        self->refreshMenu();
        const auto prompt = nuvrel::findPrompt(self->prompts, idText);
        self->showNotification(QStringLiteral("Prompt Changed"),
                               QStringLiteral("Now using prompt: ") +
                                   (prompt ? prompt->name : QStringLiteral("Unknown")));
    });
}

void AppDelegate::createPrompt(const QString& text) {
    // The id comes first, so a shortcut recorded in the dialog has its name.
    Prompt prompt = Prompt::make(QString(), QString());
    const QString shortcutName = nuvrel::promptShortcutName(prompt.idText());
    const PromptForm form = makePromptForm(desktop.shortcuts, shortcutName);
    form.nameField->setPlaceholderText(QStringLiteral("Enter prompt name"));
    if (!text.isEmpty())
        form.textView->setPlainText(text);
    const auto entry =
        runPromptForm(desktop.alerts, QStringLiteral("Create New Prompt"),
                      QStringLiteral("Enter a name and text for your new processing prompt"), form);
    if (!entry) {
        // No prompt, so no shortcut either.
        desktop.shortcuts.removeShortcut(shortcutName);
        return;
    }
    prompt.name = entry->name;
    prompt.text = entry->text;
    setSelectedPromptId(prompt.idText());
    setLastUsedPrompt(prompt.text);
    updatePrompts([&prompt](QList<Prompt>& library) { library.append(prompt); });
    registerPromptShortcuts();
    setupMenu();
}

void AppDelegate::editSelectedPrompt() {
    nuvrel::reloadPrompts(settings, prompts);
    const auto selected = selectedPrompt();
    if (!selected) {
        showAlert(QStringLiteral("No Prompt Selected"),
                  QStringLiteral("Please select a prompt to edit"));
        return;
    }

    // A combination recorded here stays recorded whichever button closes it.
    const PromptForm form =
        makePromptForm(desktop.shortcuts, nuvrel::promptShortcutName(selected->idText()));
    form.nameField->setText(selected->name);
    form.textView->setPlainText(selected->text);
    const auto entry =
        runPromptForm(desktop.alerts, QStringLiteral("Edit Prompt"),
                      QStringLiteral("Edit the name and text for your processing prompt"), form);
    if (!entry)
        return;
    Prompt edited = *selected;
    edited.name = entry->name;
    edited.text = entry->text;
    // The library may have changed while the dialog was open (in the file
    // too). What was typed here is saved all the same: into the prompt where
    // it stands now, or back at the end when it was removed meanwhile.
    updatePrompts([&edited](QList<Prompt>& library) {
        const qsizetype index = library.indexOf(edited);
        if (index < 0) {
            library.append(edited);
            return;
        }
        library[index].name = edited.name;
        library[index].text = edited.text;
    });
    // The desktop's shortcut settings show the new name.
    registerPromptShortcuts();
    if (selectedPromptId() == edited.idText())
        setLastUsedPrompt(edited.text);
    setupMenu();
}

void AppDelegate::deleteSelectedPrompt() {
    nuvrel::reloadPrompts(settings, prompts);
    const auto selected = selectedPrompt();
    if (!selected) {
        showAlert(QStringLiteral("No Prompt Selected"),
                  QStringLiteral("Please select a prompt to delete"));
        return;
    }
    if (prompts.size() < 2) {
        showAlert(QStringLiteral("Cannot Delete"),
                  QStringLiteral("You must have at least one prompt available"));
        return;
    }

    ModalAlert alert;
    alert.setAlertStyle(ModalAlert::Style::warning);
    alert.setMessageText(QStringLiteral("Delete Prompt"));
    alert.setInformativeText(QStringLiteral("Are you sure you want to delete the prompt '") +
                             selected->name + QStringLiteral("'?"));
    alert.addButtonWithTitle(QStringLiteral("Delete"));
    alert.addButtonWithTitle(QStringLiteral("Cancel"));
    if (desktop.alerts.runModal(alert) != ModalAlert::firstButtonReturn)
        return;

    // The library may have changed while the dialog was open (in the file
    // too); it never becomes empty.
    bool removed = false;
    updatePrompts([&](QList<Prompt>& library) {
        const qsizetype index = library.indexOf(*selected);
        if (index < 0 || library.size() < 2)
            return;
        library.removeAt(index);
        removed = true;
    });
    if (!removed) {
        setupMenu();
        return;
    }
    const QString removedIdText = selected->idText();
    const QString shortcutName = nuvrel::promptShortcutName(removedIdText);
    desktop.shortcuts.removeShortcut(shortcutName);
    promptShortcutHandlers.remove(shortcutName);
    if (selectedPromptId() == removedIdText) {
        setSelectedPromptId(prompts.first().idText());
        setLastUsedPrompt(prompts.first().text);
    }
    setupMenu();
}

void AppDelegate::registerPromptShortcuts() {
    QPointer<AppDelegate> weak(this);
    MainQueue* queue = &desktop.mainQueue;
    for (const Prompt& prompt : std::as_const(prompts)) {
        const QString idText = prompt.idText();
        const QString name = nuvrel::promptShortcutName(idText);
        // Where the desktop lists the shortcuts, a prompt's goes by its name.
        desktop.shortcuts.setDescription(name, QStringLiteral("Process with ") + prompt.name);
        if (promptShortcutHandlers.contains(name))
            continue;
        promptShortcutHandlers.insert(name);
        // As with the other shortcuts: never act inside the registry's callback.
        desktop.shortcuts.addKeyUpHandler(name, [weak, queue, idText] {
            queue->async([weak, idText] {
                if (weak)
                    weak->processWithPrompt(idText);
            });
        });
    }
}
