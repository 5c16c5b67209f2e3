/*
 * Presses keys in the delegate's real modal dialogs and compares the visible result with a table.
 * Each row names a dialog, the control to focus, a key and the expected outcome text. A watcher is
 * armed first, because the delegate call that opens the dialog returns only once it has closed.
 * The watcher fills the fields, moves the focus and types from inside the modal loop. The outcome
 * is then read back through a separate reader of the preferences file, or from the fake
 * credentials.
 */
#include "dialog_test_support.h"
#include "fakes/delegate_test.h"

#include <QLineEdit>
#include <QPlainTextEdit>

using namespace testing;

// Return, Enter, Space and Escape in the real dialogs, from each kind of
// focused control: what the key does is what the user sees happen.
class TestDialogKeys : public DelegateTest {
    Q_OBJECT

    DialogAlerts alerts;

private Q_SLOTS:
    // The prompts launch left are replaced by two known ones, so the list is saved and the menu
    // built again. The second is selected, which gives the delete rows something to remove: a
    // count of 2 falls to 1.
    void init() {
        QVERIFY(makeDelegate({.alerts = &alerts}));
        launch(*delegate, *fake);
        delegate->prompts = {Prompt::make("Keep", "Keep it."), Prompt::make("Other", "Other.")};
        delegate->savePrompts();
        delegate->setSelectedPromptId(delegate->prompts[1].idText());
        delegate->setupMenu();
    }
    // Watchers belong to the application object and would outlive the test function whose locals
    // they capture. They are stopped here so that none acts on an alert of the next row.
    void cleanup() {
        stopAlertWatchers();
        dropDelegate();
    }

    void keysInDialogs_data() {
        QTest::addColumn<QString>("dialog");
        // "" keeps the focus where the dialog put it; "button:<title>" or the
        // object name of a control moves it there first.
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("expected");

        const int ret = Qt::Key_Return, enter = Qt::Key_Enter, space = Qt::Key_Space,
                  esc = Qt::Key_Escape;
        // Neither Return nor Space deletes in the dialog as it opened. Deleting takes a deliberate
        // move of the focus to Delete.
        QTest::newRow("delete: Return as opened") << "Delete Prompt"
                                                  << "" << ret << "kept";
        QTest::newRow("delete: Space as opened") << "Delete Prompt"
                                                 << "" << space << "kept";
        QTest::newRow("delete: Return on Cancel") << "Delete Prompt"
                                                  << "button:Cancel" << ret << "kept";
        QTest::newRow("delete: Return on Delete") << "Delete Prompt"
                                                  << "button:Delete" << ret << "deleted";
        QTest::newRow("delete: Enter on Delete") << "Delete Prompt"
                                                 << "button:Delete" << enter << "deleted";
        QTest::newRow("delete: Escape on Delete") << "Delete Prompt"
                                                  << "button:Delete" << esc << "kept";

        QTest::newRow("key: Return in the field") << "Enter API Key"
                                                  << "apiKeyField" << ret << "saved";
        QTest::newRow("key: Enter in the field") << "Enter API Key"
                                                 << "apiKeyField" << enter << "saved";
        // A focused Cancel button takes Return and Enter itself, although the same keys save from
        // the field.
        QTest::newRow("key: Return on Cancel") << "Enter API Key"
                                               << "button:Cancel" << ret << "not saved";
        QTest::newRow("key: Enter on Cancel") << "Enter API Key"
                                              << "button:Cancel" << enter << "not saved";
        QTest::newRow("key: Escape in the field") << "Enter API Key"
                                                  << "apiKeyField" << esc << "not saved";
        QTest::newRow("key: Return on Save") << "Enter API Key"
                                             << "button:Save" << ret << "saved";

        QTest::newRow("model: Return in the field") << "Set Custom Model"
                                                    << "customModelField" << ret << "saved";
        QTest::newRow("model: Return on Cancel") << "Set Custom Model"
                                                 << "button:Cancel" << ret << "not saved";
        QTest::newRow("model: Escape in the field") << "Set Custom Model"
                                                    << "customModelField" << esc << "not saved";

        QTest::newRow("prompt: Return in the name") << "Create New Prompt"
                                                    << "nameField" << ret << "saved";
        // The prompt text has several lines, so Return belongs to the editor there and must not
        // close the dialog. In the one-line name field it saves.
        QTest::newRow("prompt: Return in the text") << "Create New Prompt"
                                                    << "promptTextView" << ret << "new line, open";
        QTest::newRow("prompt: Return on Cancel") << "Create New Prompt"
                                                  << "button:Cancel" << ret << "not saved";
        QTest::newRow("prompt: Escape in the text") << "Create New Prompt"
                                                    << "promptTextView" << esc << "not saved";

        // The expected text is the title of the inner alert, followed by ", open" because the
        // outer dialog must survive the inner one.
        QTest::newRow("languages: Return on a shortcut button")
            << "Language Preferences"
            << "shortcut_0" << ret << "Set Shortcut for English, open";
        // Nothing stored is compared here. A dialog that ignored the key would give "closed, open"
        // and fail.
        QTest::newRow("languages: Return on a check box") << "Language Preferences"
                                                          << "favorite_0" << ret << "closed";
    }
    void keysInDialogs() {
        QFETCH(QString, dialog);
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(QString, expected);

        const qsizetype promptsBefore = delegate->prompts.size();
        QString nested;
        bool stillOpen = false;
        bool opened = false;
        // The captures by reference hold because the action runs during the delegate call below,
        // while this function is still on the stack.
        whenAlertOpens(
            [&](ModalAlert& alert) {
                opened = true;
                // Something to save, so "saved" shows in the outcome.
                if (auto* field = control<QLineEdit>(alert, "apiKeyField"))
                    field->setText("sk-typed");
                if (auto* field = control<QLineEdit>(alert, "customModelField"))
                    field->setText("my-model");
                if (auto* field = control<QLineEdit>(alert, "nameField"))
                    field->setText("Typed");
                if (auto* text = control<QPlainTextEdit>(alert, "promptTextView"))
                    text->setPlainText("Text");
                // The prefix "button:" has seven characters, so mid(7) of "button:Cancel" is
                // "Cancel".
                if (focus.startsWith("button:")) {
                    for (QPushButton* b : alert.buttons())
                        if (b->text() == focus.mid(7))
                            b->setFocus(Qt::TabFocusReason);
                } else if (!focus.isEmpty()) {
                    QWidget* target = control<QWidget>(alert, focus);
                    // A failure here leaves only this lambda. The watcher then sees the failed
                    // test and closes the alert, so the delegate call can return.
                    QVERIFY2(target, qPrintable(focus));
                    target->setFocus(Qt::TabFocusReason);
                }
                // The dialog a shortcut button opens from inside this one.
                if (dialog == "Language Preferences")
                    whenAlertOpens(
                        [&](ModalAlert& inner) {
                            // This watch is armed before the key is typed, since the inner alert
                            // blocks inside the key press. Its message filter makes it pass over
                            // the outer dialog, which is also a modal alert. In the check box row
                            // no inner alert opens, and cleanup ends the watch.
                            nested = inner.messageText();
                            inner.done(inner.cancelReturn());
                        },
                        5000, "Set Shortcut for English");
                typeKey(static_cast<Qt::Key>(key));
                // Taken before the dialog is closed by hand below; afterwards it could no longer
                // tell whether the key had closed it.
                stillOpen = alert.isVisible();
                if (auto* text = control<QPlainTextEdit>(alert, "promptTextView");
                    text && stillOpen && text->toPlainText().contains(QLatin1Char('\n')))
                    nested = "new line";
                // Ends the modal loop for keys that left the dialog open, with the cancelling
                // result so that closing saves nothing.
                if (stillOpen)
                    alert.done(alert.cancelReturn());
            },
            10000, dialog);

        // Each of these calls blocks until its alert is closed, so the watcher has finished when
        // they return.
        if (dialog == "Delete Prompt")
            delegate->deleteSelectedPrompt();
        else if (dialog == "Enter API Key")
            delegate->showApiKeyDialog();
        else if (dialog == "Set Custom Model")
            delegate->showCustomModelDialog();
        else if (dialog == "Create New Prompt")
            delegate->createPrompt();
        else
            delegate->manageLanguagePreferences();
        // Without this check, a dialog that never appeared would pass the rows that expect "kept"
        // or "not saved".
        QVERIFY(opened);

        QString outcome;
        // Created after the dialog has closed, so it reads what reached the disk and not the
        // delegate's own list.
        StoredSettings stored(*fake);
        if (dialog == "Delete Prompt")
            outcome = stored.prompts().size() < promptsBefore ? "deleted" : "kept";
        else if (dialog == "Enter API Key")
            outcome = fake->credentials.secret == QString("sk-typed") ? "saved" : "not saved";
        else if (dialog == "Set Custom Model")
            outcome = stored.store.customModel() == "my-model" ? "saved" : "not saved";
        else if (dialog == "Create New Prompt")
            outcome = stored.prompts().size() > promptsBefore ? "saved" : "not saved";
        else
            outcome = "closed";
        // Text noted while the dialog was open replaces the stored result. A line break typed into
        // the prompt gives "new line", and the suffix below makes it "new line, open".
        if (!nested.isEmpty())
            outcome = nested;
        if (stillOpen)
            outcome += ", open";
        QCOMPARE(outcome, expected);
    }
};

QTEST_MAIN(TestDialogKeys)
#include "test_dialog_keys.moc"
