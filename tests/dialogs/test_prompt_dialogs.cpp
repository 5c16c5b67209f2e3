/*
 * Runs the delegate's commands for creating, editing, deleting and selecting prompts, and checks
 * the alert shown, the library in memory, the stored settings, the menu, the notifications and the
 * shortcuts. In place of a user, fake->alerts.answer receives the alert, reads or fills its
 * controls and returns a button code: 1000 for the first button, 1001 for the second. Tests that
 * need several prompts call useLibraryOfThree first and take their ids and counters after it.
 * Selecting a prompt finishes in the event loop, so those checks wait. The last test uses real
 * alerts and typed keys instead.
 */
#include "dialog_test_support.h"
#include "fakes/delegate_test.h"
#include "fakes/menu_lookup.h"
#include "widgets/shortcut_recorder.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

using namespace testing;

namespace {

// The prompt items of the menu's "Processing Prompts" submenu: titles, with a
// leading "*" on the checked one.
QStringList promptItems(const Menu& menu) {
    QStringList items;
    const MenuItem* holder = findItem(menu, "Processing Prompts");
    // Returns a marker in place of an empty list, so a missing submenu shows up by name in the
    // failed comparison and can't pass for a submenu without prompts.
    if (!holder || !holder->submenu)
        return {"<no submenu>"};
    // Entries before the first separator are skipped. The flag is never reset, so further
    // separators are dropped and the entries after them still count.
    bool afterSeparator = false;
    for (const MenuItem& item : holder->submenu->items) {
        if (item.separator) {
            afterSeparator = true;
            continue;
        }
        // The title is taken as the menu shows it, including a shortcut at its end, so a checked
        // entry can read "*Pirate (Ctrl+Alt+7)".
        if (afterSeparator)
            items << (item.state ? "*" : "") + item.title;
    }
    return items;
}

// Keeps the library's order, so comparing the result checks the position of each prompt as well as
// its name.
QStringList names(const QList<Prompt>& prompts) {
    QStringList list;
    for (const Prompt& p : prompts)
        list << p.name;
    return list;
}

// Fills the prompt form of the open alert and answers with `button`.
std::function<int(ModalAlert&)> fillPromptForm(const QString& name, const QString& text,
                                               int button = ModalAlert::firstButtonReturn) {
    // Captures by value, because the lambda runs after this function has returned and references
    // to the arguments might no longer be valid.
    return [=](ModalAlert& alert) {
        auto* nameField = control<QLineEdit>(alert, "nameField");
        auto* textView = control<QPlainTextEdit>(alert, "promptTextView");
        if (!nameField || !textView) {
            qWarning("prompt form not found");
            // Button codes start at 1000, so -1 stands for neither Save nor Cancel.
            return -1;
        }
        nameField->setText(name);
        textView->setPlainText(text);
        return button;
    };
}

} // namespace

// Each test gets a newly launched delegate whose library holds the one default prompt. Tests that
// depend on order, or on which prompt is selected, replace it with useLibraryOfThree.
class TestPromptDialogs : public DelegateTest {
    Q_OBJECT

    // A library of three prompts with the second one selected.
    void useLibraryOfThree() {
        delegate->prompts = {Prompt::make("Improve", "Improve it."),
                             Prompt::make("Shorten", "Make it shorter."),
                             Prompt::make("Formal", "Make it formal.")};
        delegate->savePrompts();
        // Selecting the middle prompt lets the tests tell "the selected one" from "the first" and
        // "the last".
        delegate->setSelectedPromptId(delegate->prompts[1].idText());
        // The text of the selected prompt is stored on its own, apart from the selected id, so it
        // has to be set here to match prompts[1].
        delegate->setLastUsedPrompt("Make it shorter.");
        // Comes last so that the menu is built from the new library and the new selection. Tests
        // that count menu updates read the counter after this.
        delegate->setupMenu();
    }

private Q_SLOTS:
    // Qt Test calls init before every test function and every data row, so no row sees prompts or
    // settings left by another. If QVERIFY fails here, the test function is not run, and launch
    // never dereferences a missing delegate.
    void init() {
        QVERIFY(makeDelegate());
        launch(*delegate, *fake);
    }
    void cleanup() { dropDelegate(); }

    // Copies the geometry and texts out of the form while it is open, then compares them once
    // createPrompt has returned. If a control is missing, the callback leaves early and the
    // comparisons below fail on the unset values.
    void createFormTextsAndFrames() {
        QRect nameFrame, textFrame, nameLabel, textLabel, shortcutLabel, recorderFrame;
        QString placeholder, labelTexts;
        QSize viewSize;
        fake->alerts.answer = [&](ModalAlert& alert) {
            viewSize = alert.accessoryView()->size();
            auto* name = control<QLineEdit>(alert, "nameField");
            auto* text = control<QPlainTextEdit>(alert, "promptTextView");
            auto* recorder = alert.findChild<ShortcutRecorder*>("promptShortcutRecorder");
            if (!name || !text || !recorder)
                return -1;
            nameFrame = name->geometry();
            textFrame = text->geometry();
            recorderFrame = recorder->geometry();
            placeholder = name->placeholderText();
            // Looks at direct children only, so a label inside one of the controls, such as the
            // recorder, would not be mixed in.
            const auto labels =
                alert.accessoryView()->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
            // A label that is neither "Name:" nor "Prompt:" is taken for the shortcut label. The
            // joined texts compared below back this up: they allow just the three labels, in this
            // order.
            for (auto* l : labels) {
                labelTexts += l->text();
                (l->text() == "Name:"     ? nameLabel
                 : l->text() == "Prompt:" ? textLabel
                                          : shortcutLabel) = l->geometry();
            }
            // Answers with Cancel, so the form is inspected without adding a prompt.
            return 1001;
        };
        delegate->createPrompt();
        QCOMPARE(fake->alerts.shown.size(), 1);
        const ShownAlert& shown = fake->alerts.shown.first();
        QCOMPARE(shown.messageText, QString("Create New Prompt"));
        QCOMPARE(shown.informativeText,
                 QString("Enter a name and text for your new processing prompt"));
        QCOMPARE(shown.buttons, (QStringList{"Save", "Cancel"}));
        // Grown by the shortcut row under the text; the rows above keep their frames.
        QCOMPARE(viewSize, QSize(400, 140));
        QCOMPARE(nameLabel, QRect(0, 10, 100, 20));
        QCOMPARE(nameFrame, QRect(110, 6, 290, 24));
        QCOMPARE(textLabel, QRect(0, 50, 100, 20));
        QCOMPARE(textFrame, QRect(110, 40, 290, 60));
        QCOMPARE(shortcutLabel, QRect(0, 115, 100, 20));
        // The text view ends at 40 + 60 = 100, and the recorder starts 10 below it and ends at 110
        // + 30 = 140, the height of the view. The name and text fields both reach 110 + 290 = 400,
        // its full width.
        QCOMPARE(recorderFrame, QRect(110, 110, 150, 30));
        QCOMPARE(labelTexts, QString("Name:Prompt:Shortcut:"));
        QCOMPARE(placeholder, QString("Enter prompt name"));
    }

    // These inputs are all accepted and kept exactly as entered. An empty text is allowed, two
    // blanks count as a name, and neither leading nor trailing blanks or line breaks are trimmed.
    void createAddsSelectsAndStores_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty text") << "Summary"
                                    << "";
        QTest::newRow("two blanks as name") << "  "
                                            << "Do it.";
        QTest::newRow("blanks kept") << " Tidy "
                                     << " Text with blanks \n";
        QTest::newRow("apostrophe") << "It's mine"
                                    << "Line one\nLine two";
    }
    void createAddsSelectsAndStores() {
        QFETCH(QString, name);
        QFETCH(QString, text);
        useLibraryOfThree();
        fake->alerts.answer = fillPromptForm(name, text);
        delegate->createPrompt();

        // A new prompt goes to the end of the library, behind the three already there.
        QCOMPARE(names(delegate->prompts), (QStringList{"Improve", "Shorten", "Formal", name}));
        const Prompt created = delegate->prompts.last();
        QCOMPARE(created.text, text);
        StoredSettings stored(*fake);
        // Creating a prompt also selects it, and its text replaces the last used one. In the
        // "empty text" row the stored text therefore changes from "Make it shorter." to an empty
        // string.
        QCOMPARE(stored.store.selectedPromptId(), created.idText());
        QCOMPARE(stored.store.lastUsedPrompt(), text);
        const QList<Prompt> library = stored.prompts();
        QCOMPARE(names(library), names(delegate->prompts));
        QCOMPARE(library.last().text, text);
        QCOMPARE(promptItems(fake->statusItem.menu()),
                 (QStringList{"Improve", "Shorten", "Formal", "*" + name}));
        // Creating selects without a notification, unlike choosing a prompt through selectPrompt.
        QVERIFY(fake->notifications.requests.isEmpty());
    }

    // Creating and editing follow the same rule for an empty name, so one test runs both and
    // `edit` picks the command.
    void saveWithEmptyNameChangesNothing_data() {
        QTest::addColumn<bool>("edit");
        QTest::newRow("create") << false;
        QTest::newRow("edit") << true;
    }
    void saveWithEmptyNameChangesNothing() {
        QFETCH(bool, edit);
        useLibraryOfThree();
        // Kept as the raw stored bytes, so a change in any part of the stored library would show,
        // not only in the names.
        const QByteArray before = StoredSettings(*fake).store.promptsData();
        // menuSets counts how often the menu was set. An unchanged count proves that it was not
        // rebuilt, which comparing its entries could not show.
        const int menus = fake->statusItem.menuSets;
        fake->alerts.answer = fillPromptForm("", "Some text");
        edit ? delegate->editSelectedPrompt() : delegate->createPrompt();
        QCOMPARE(fake->alerts.shown.size(), 1); // the dialog only, no message
        QCOMPARE(names(delegate->prompts), (QStringList{"Improve", "Shorten", "Formal"}));
        // prompts[1] is the selected prompt, the one an edit would have written "Some text" to.
        QCOMPARE(delegate->prompts[1].text, QString("Make it shorter."));
        StoredSettings stored(*fake);
        QCOMPARE(stored.store.promptsData(), before);
        QCOMPARE(stored.store.selectedPromptId(), delegate->prompts[1].idText());
        QCOMPARE(stored.store.lastUsedPrompt(), QString("Make it shorter."));
        QCOMPARE(fake->statusItem.menuSets, menus);
    }

    // Uses the same two rows, since this test also runs once for creating and once for editing.
    void cancelChangesNothing_data() { saveWithEmptyNameChangesNothing_data(); }
    void cancelChangesNothing() {
        QFETCH(bool, edit);
        useLibraryOfThree();
        const int menus = fake->statusItem.menuSets;
        // The form is filled with a valid name and text before Cancel, so the button code alone is
        // what keeps them from being saved.
        fake->alerts.answer = fillPromptForm("New name", "New text", 1001);
        edit ? delegate->editSelectedPrompt() : delegate->createPrompt();
        QCOMPARE(names(delegate->prompts), (QStringList{"Improve", "Shorten", "Formal"}));
        QCOMPARE(StoredSettings(*fake).store.lastUsedPrompt(), QString("Make it shorter."));
        QCOMPARE(fake->statusItem.menuSets, menus);
    }

    // Editing changes the prompt in place: the id and the position stay, while the name, the text
    // and everything derived from them follow.
    void editSelectedKeepsIdAndPlaceAndFollowsText() {
        useLibraryOfThree();
        const QString id = delegate->prompts[1].idText();
        QString shownName, shownText, placeholder;
        fake->alerts.answer = [&](ModalAlert& alert) {
            auto* name = control<QLineEdit>(alert, "nameField");
            auto* text = control<QPlainTextEdit>(alert, "promptTextView");
            if (!name || !text)
                return -1;
            shownName = name->text();
            shownText = text->toPlainText();
            placeholder = name->placeholderText();
            // The trailing blank is deliberate input: it must come back unchanged in the library,
            // in the menu and in the shortcut's description.
            name->setText("Shorter ");
            text->setPlainText("Cut it in half.");
            return 1000;
        };
        delegate->editSelectedPrompt();
        QCOMPARE(fake->alerts.shown.size(), 1);
        const ShownAlert& shown = fake->alerts.shown.first();
        QCOMPARE(shown.messageText, QString("Edit Prompt"));
        QCOMPARE(shown.informativeText,
                 QString("Edit the name and text for your processing prompt"));
        QCOMPARE(shown.buttons, (QStringList{"Save", "Cancel"}));
        QCOMPARE(shownName, QString("Shorten"));
        QCOMPARE(shownText, QString("Make it shorter."));
        // Creating shows a hint in the empty name field; editing starts with the current name and
        // has no hint.
        QCOMPARE(placeholder, QString());

        QCOMPARE(names(delegate->prompts), (QStringList{"Improve", "Shorter ", "Formal"}));
        QCOMPARE(delegate->prompts[1].idText(), id);
        StoredSettings stored(*fake);
        QCOMPARE(stored.store.selectedPromptId(), id);
        // The edited prompt is the selected one, so the separately stored last used text has to
        // change along with it.
        QCOMPARE(stored.store.lastUsedPrompt(), QString("Cut it in half."));
        QCOMPARE(stored.prompts()[1].text, QString("Cut it in half."));
        QCOMPARE(promptItems(fake->statusItem.menu()),
                 (QStringList{"Improve", "*Shorter ", "Formal"}));
        QVERIFY(fake->notifications.requests.isEmpty());
        // The desktop's shortcut settings follow the rename.
        QCOMPARE(fake->shortcuts.descriptions.value("prompt_" + id),
                 QString("Process with Shorter "));
    }

    void editOrDeleteWithoutSelectionSaysSo_data() {
        QTest::addColumn<bool>("remove");
        QTest::addColumn<QString>("message");
        QTest::newRow("edit") << false << "Please select a prompt to edit";
        QTest::newRow("delete") << true << "Please select a prompt to delete";
    }
    void editOrDeleteWithoutSelectionSaysSo() {
        QFETCH(bool, remove);
        QFETCH(QString, message);
        useLibraryOfThree();
        // An id that none of the three prompts has. The setting is filled, but looking it up finds
        // nothing, and that counts as no selection.
        delegate->setSelectedPromptId("00000000-0000-0000-0000-000000000001");
        remove ? delegate->deleteSelectedPrompt() : delegate->editSelectedPrompt();
        // A single alert means that the message comes instead of the edit form or the delete
        // confirmation, not in addition to it.
        QCOMPARE(fake->alerts.shown.size(), 1);
        QCOMPARE(fake->alerts.shown[0].messageText, QString("No Prompt Selected"));
        QCOMPARE(fake->alerts.shown[0].informativeText, message);
        QCOMPARE(fake->alerts.shown[0].style, ModalAlert::Style::warning);
        QCOMPARE(fake->alerts.shown[0].buttons, QStringList{"OK"});
        QCOMPARE(delegate->prompts.size(), 3);
    }

    // Works on the library as it is after launch, so useLibraryOfThree is left out. The refusal
    // comes before the question, so the user is not asked to confirm something that can't be done.
    void deletingTheLastPromptIsRefused() {
        QCOMPARE(delegate->prompts.size(), 1); // the seeded default
        delegate->deleteSelectedPrompt();
        QCOMPARE(fake->alerts.shown.size(), 1); // no confirmation
        QCOMPARE(fake->alerts.shown[0].messageText, QString("Cannot Delete"));
        QCOMPARE(fake->alerts.shown[0].informativeText,
                 QString("You must have at least one prompt available"));
        QCOMPARE(fake->alerts.shown[0].buttons, QStringList{"OK"});
        QCOMPARE(delegate->prompts.size(), 1);
        QCOMPARE(StoredSettings(*fake).prompts().size(), 1);
    }

    void deletingTheSelectedPromptSelectsTheFirst() {
        useLibraryOfThree();
        // The message puts the name between single quotes, so a name with an apostrophe shows that
        // it is inserted as it is, without escaping.
        delegate->prompts[1].name = "Don't shorten";
        delegate->savePrompts();
        // No answer is set in this test. The checks below rely on the fake alert then answering
        // with its first button, Delete.
        delegate->deleteSelectedPrompt();
        QCOMPARE(fake->alerts.shown.size(), 1);
        const ShownAlert& shown = fake->alerts.shown.first();
        QCOMPARE(shown.messageText, QString("Delete Prompt"));
        QCOMPARE(shown.informativeText,
                 QString("Are you sure you want to delete the prompt 'Don't shorten'?"));
        QCOMPARE(shown.style, ModalAlert::Style::warning);
        QCOMPARE(shown.buttons, (QStringList{"Delete", "Cancel"}));

        QCOMPARE(names(delegate->prompts), (QStringList{"Improve", "Formal"}));
        StoredSettings stored(*fake);
        QCOMPARE(names(stored.prompts()), (QStringList{"Improve", "Formal"}));
        // prompts[0] is read after the deletion. The first remaining prompt takes over the
        // selection, and its text becomes the last used one.
        QCOMPARE(stored.store.selectedPromptId(), delegate->prompts[0].idText());
        QCOMPARE(stored.store.lastUsedPrompt(), QString("Improve it."));
        QCOMPARE(promptItems(fake->statusItem.menu()), (QStringList{"*Improve", "Formal"}));
    }

    // A shortcut can be recorded before the prompt it belongs to has been saved. This follows it
    // from the open form to the handler and the menu entry.
    void createWithAShortcut() {
        useLibraryOfThree();
        QString recordedName;
        fake->alerts.answer = [&](ModalAlert& alert) {
            auto* recorder = alert.findChild<ShortcutRecorder*>("promptShortcutRecorder");
            if (!recorder)
                return -1;
            recordedName = recorder->shortcutName();
            // What the recorder stores once a combination is recorded.
            fake->shortcuts.setShortcut(recordedName, QKeySequence("Ctrl+Alt+7"));
            // fillPromptForm returns a function, which is called here at once with the same alert.
            // Its button code, Save by default, becomes this callback's answer.
            return fillPromptForm("Pirate", "Talk like a pirate.")(alert);
        };
        delegate->createPrompt();
        QCOMPARE(names(delegate->prompts), (QStringList{"Improve", "Shorten", "Formal", "Pirate"}));
        const QString id = delegate->prompts.last().idText();
        // The name was read while the form was still open, so the prompt's id is settled before
        // Save and the saved prompt has to keep it. With a different id the recorded shortcut
        // would belong to no prompt.
        QCOMPARE(recordedName, "prompt_" + id);
        QCOMPARE(id, id.toUpper());
        // Handled at once, and shown in the menu.
        QCOMPARE(fake->shortcuts.handlers.value(recordedName).size(), 1);
        QCOMPARE(fake->shortcuts.descriptions.value(recordedName), QString("Process with Pirate"));
        QCOMPARE(promptItems(fake->statusItem.menu()),
                 (QStringList{"Improve", "Shorten", "Formal", "*Pirate (Ctrl+Alt+7)"}));
    }

    // The recorder stores a combination while the form is open, before the user decides. Cancel
    // therefore has to remove it again, or a shortcut would remain for a prompt that was never
    // added.
    void createCancelledForgetsItsShortcut() {
        useLibraryOfThree();
        QString recordedName;
        fake->alerts.answer = [&](ModalAlert& alert) {
            auto* recorder = alert.findChild<ShortcutRecorder*>("promptShortcutRecorder");
            if (!recorder)
                return -1;
            recordedName = recorder->shortcutName();
            fake->shortcuts.setShortcut(recordedName, QKeySequence("Ctrl+Alt+7"));
            return 1001;
        };
        delegate->createPrompt();
        // Makes sure that a name was recorded at all. With an empty name the next check could pass
        // without proving anything.
        QVERIFY(recordedName.startsWith("prompt_"));
        QVERIFY(!fake->shortcuts.shortcut(recordedName));
    }

    void editShowsThePromptsShortcut() {
        useLibraryOfThree();
        const QString name = "prompt_" + delegate->prompts[1].idText();
        fake->shortcuts.setShortcut(name, QKeySequence("Ctrl+Alt+5"));
        QString shownFor;
        fake->alerts.answer = [&](ModalAlert& alert) {
            auto* recorder = alert.findChild<ShortcutRecorder*>("promptShortcutRecorder");
            // Without a recorder the name is empty, and the comparison after the dialog fails.
            shownFor = recorder ? recorder->shortcutName() : QString();
            return 1001;
        };
        delegate->editSelectedPrompt();
        QCOMPARE(shownFor, name);
    }

    void deletingAPromptForgetsItsShortcut() {
        useLibraryOfThree();
        // Both names are built before the deletion, because it shifts the list: "Formal" moves
        // from index 2 to index 1.
        const QString deleted = "prompt_" + delegate->prompts[1].idText();
        const QString kept = "prompt_" + delegate->prompts[2].idText();
        fake->shortcuts.setShortcut(deleted, QKeySequence("Ctrl+Alt+5"));
        fake->shortcuts.setShortcut(kept, QKeySequence("Ctrl+Alt+6"));
        // The shortcuts were set after launch and straight in the registry, so their handlers are
        // registered explicitly here.
        delegate->registerPromptShortcuts();
        // Establishes the starting point: without a handler now, its absence after the deletion
        // would show nothing.
        QCOMPARE(fake->shortcuts.handlers.value(deleted).size(), 1);

        delegate->deleteSelectedPrompt();

        QVERIFY(!fake->shortcuts.shortcut(deleted));
        QVERIFY(!fake->shortcuts.handlers.contains(deleted));
        // The other prompt's shortcut is the control: deleting one prompt must leave the
        // combination and the single handler of another alone.
        QCOMPARE(fake->shortcuts.shortcut(kept),
                 std::optional<QKeySequence>(QKeySequence("Ctrl+Alt+6")));
        QCOMPARE(fake->shortcuts.handlers.value(kept).size(), 1);
        QCOMPARE(promptItems(fake->statusItem.menu()),
                 (QStringList{"*Improve", "Formal (Ctrl+Alt+6)"}));
    }

    void deleteCancelledKeepsTheLibrary() {
        useLibraryOfThree();
        // 1001 is the second button, Cancel, in the delete confirmation.
        fake->alerts.answer = [](ModalAlert&) { return 1001; };
        delegate->deleteSelectedPrompt();
        QCOMPARE(names(StoredSettings(*fake).prompts()),
                 (QStringList{"Improve", "Shorten", "Formal"}));
    }

    // Selecting works in two steps. The id and the text are stored before selectPrompt returns;
    // the menu and the notification follow from the event loop. The test changes the library
    // between the two to tell them apart.
    void selectPromptDefersMenuAndNotification() {
        useLibraryOfThree();
        const int menus = fake->statusItem.menuSets;
        MenuItem item;
        item.title = "Formal";
        item.action = MenuAction::selectPrompt;
        item.representedObject = delegate->prompts[2].idText();
        delegate->selectPrompt(item);

        // Read without waiting, so these values must already be stored when selectPrompt returns.
        StoredSettings stored(*fake);
        QCOMPARE(stored.store.selectedPromptId(), delegate->prompts[2].idText());
        QCOMPARE(stored.store.lastUsedPrompt(), QString("Make it formal."));
        // Nothing else until the action has returned to the event loop; the
        // name is looked up when the step runs.
        QCOMPARE(fake->statusItem.menuSets, menus);
        QVERIFY(fake->notifications.requests.isEmpty());
        delegate->prompts[2].name = "Very formal";

        // Waiting runs the event loop, which lets the deferred step happen. By then the prompt has
        // its new name.
        QTRY_COMPARE(fake->notifications.requests.size(), 1);
        QCOMPARE(fake->notifications.requests[0].title, QString("Prompt Changed"));
        QCOMPARE(fake->notifications.requests[0].body, QString("Now using prompt: Very formal"));
        QCOMPARE(fake->statusItem.menuSets, menus + 1);
        // The new name was never saved, so the menu is built from the library in memory and not
        // from the stored one.
        QCOMPARE(promptItems(fake->statusItem.menu()),
                 (QStringList{"Improve", "Shorten", "*Very formal"}));
    }

    // A menu entry can outlive its prompt. The id it carries is stored all the same, but no prompt
    // matches it, so the last used text stays as it was, no entry is checked and the notification
    // says "Unknown".
    void selectingAStaleItemSaysUnknown() {
        useLibraryOfThree();
        MenuItem item;
        item.representedObject = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";
        delegate->selectPrompt(item);
        StoredSettings stored(*fake);
        QCOMPARE(stored.store.selectedPromptId(), QString("6F9619FF-8B86-D011-B42D-00CF4FC964FF"));
        QCOMPARE(stored.store.lastUsedPrompt(), QString("Make it shorter."));
        QTRY_COMPARE(fake->notifications.requests.size(), 1);
        QCOMPARE(fake->notifications.requests[0].body, QString("Now using prompt: Unknown"));
        QCOMPARE(promptItems(fake->statusItem.menu()),
                 (QStringList{"Improve", "Shorten", "Formal"}));
    }

    // An item without a represented object must not clear the selection, nor lead to a menu update
    // or a notification.
    void selectingWithoutAnIdDoesNothing() {
        useLibraryOfThree();
        const int menus = fake->statusItem.menuSets;
        delegate->selectPrompt(MenuItem{});
        // Gives a deferred step the chance to run. Without this the checks would pass even if one
        // had been queued.
        QTest::qWait(0);
        QCoreApplication::processEvents();
        QCOMPARE(StoredSettings(*fake).store.selectedPromptId(), delegate->prompts[1].idText());
        QCOMPARE(fake->statusItem.menuSets, menus);
        QVERIFY(fake->notifications.requests.isEmpty());
    }

    void menuItemsReachTheDialogs() {
        // Through the menu, as the user does.
        useLibraryOfThree();
        fake->alerts.answer = fillPromptForm("From the menu", "Text");
        QVERIFY(fake->statusItem.choose("Create New Prompt"));
        QCOMPARE(delegate->prompts.last().name, QString("From the menu"));
        // Creating has just selected the new prompt, so choosing "Shorten" has to move the
        // selection back to prompts[1].
        QVERIFY(fake->statusItem.choose("Shorten"));
        QTRY_COMPARE(StoredSettings(*fake).store.selectedPromptId(), delegate->prompts[1].idText());
    }

    void typedIntoTheRealDialog() {
        // The real dialog: Return in the text inserts a line break, Return in
        // the name field saves.
        DialogAlerts alerts;
        // A second delegate on the same fake desktop, with only the alerts replaced. `alerts` is
        // declared before it and so outlives it, which keeps the pointer passed here valid.
        auto d = fake->makeDelegate({.alerts = &alerts});
        launch(*d, *fake);
        // Set up right before the createPrompt call it answers, because that call blocks until the
        // dialog closes. The second dialog below needs its own.
        whenAlertOpens([](ModalAlert& alert) {
            QCOMPARE(QApplication::focusWidget(), control<QLineEdit>(alert, "nameField"));
            typeText("Typed");
            // Tab has to lead from the name straight to the prompt text, where the next words are
            // typed.
            typeKey(Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), control<QPlainTextEdit>(alert, "promptTextView"));
            typeText("first");
            typeKey(Qt::Key_Return);
            typeText("second");
            // The Return between the two words must not have saved and closed the form.
            QVERIFY(alert.isVisible());
            control<QLineEdit>(alert, "nameField")->setFocus();
            typeKey(Qt::Key_Return);
        });
        d->createPrompt();
        QCOMPARE(d->prompts.last().name, QString("Typed"));
        QCOMPARE(d->prompts.last().text, QString("first\nsecond"));
        QCOMPARE(StoredSettings(*fake).store.lastUsedPrompt(), QString("first\nsecond"));

        whenAlertOpens([](ModalAlert&) {
            typeText("Escaped");
            typeKey(Qt::Key_Escape);
        });
        d->createPrompt();
        // The last prompt is still "Typed": Escape dropped the name entered in the second dialog
        // and added nothing.
        QCOMPARE(d->prompts.last().name, QString("Typed"));
    }
};

QTEST_MAIN(TestPromptDialogs)
#include "test_prompt_dialogs.moc"
