/*
 * Drives the settings dialogs of the delegate (API key, custom model, API endpoint, shortcuts,
 * about) and checks their texts, their fields and what they leave behind. In nearly every test a
 * handler placed in fake->alerts.answer plays the user: it reads or fills the controls of the open
 * alert and returns the code of the button pressed. The test then compares the recorded alerts
 * with the credentials, preferences, status item menu or log held by the fakes. The handler has to
 * be set before the dialog is shown, because the show call returns only after the answer. The last
 * test swaps the fake alerts for real ones and types with the keyboard.
 */
#include "dialog_test_support.h"
#include "fakes/delegate_test.h"
#include "mock_llm_server.h"
#include "widgets/shortcut_recorder.h"

#include "core/log.h"

#include <QComboBox>
#include <QPushButton>
#include <QSettings>

#include <QFile>
#include <QLabel>
#include <QLineEdit>

using namespace testing;

// Answer codes used throughout: 1000 is the first button (Save or OK), 1001 the second (Cancel).
// Handlers return -1 when the control they need is absent; the captured locals then keep their
// initial values and the comparisons after the call fail. Handlers capture those locals by
// reference, so a dialog must not be opened once the test method has returned.
class TestSettingDialogs : public DelegateTest {
    Q_OBJECT

    QByteArray preferencesFile() {
        // Reads the raw bytes, so a search finds a leaked key under whatever setting name it was
        // written. A file that cannot be opened counts as empty.
        QFile file(fake->preferencesPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private Q_SLOTS:
    // Qt Test runs this before every test function and every data row, so alerts.shown[0] is the
    // first alert of the current row. QVERIFY leaves the method on failure, before the delegate is
    // dereferenced.
    void init() {
        QVERIFY(makeDelegate());
        launch(*delegate, *fake);
    }
    // Runs after a failed check too, so a delegate does not outlive its row.
    void cleanup() { dropDelegate(); }

    void apiKeyDialogTexts_data() {
        QTest::addColumn<QString>("storedProvider");
        QTest::addColumn<QString>("named");
        QTest::newRow("OpenAI") << "OpenAI"
                                << "OpenAI";
        QTest::newRow("Anthropic") << "Anthropic"
                                   << "Anthropic";
        // Provider names match by exact case: a stored "anthropic" is not recognised and the
        // dialog speaks of OpenAI.
        QTest::newRow("lower-case anthropic") << "anthropic"
                                              << "OpenAI";
    }
    // Opens the key dialog over a stored key and cancels it. The old key must appear in the field,
    // but masked, and must still be stored afterwards.
    void apiKeyDialogTexts() {
        QFETCH(QString, storedProvider);
        QFETCH(QString, named);
        delegate->setSelectedProviderRaw(storedProvider);
        fake->credentials.secret = "sk-old";
        QString shown;
        // Starts as Normal so that the later comparison with Password can pass only if the handler
        // really read the field.
        QLineEdit::EchoMode echo = QLineEdit::Normal;
        QRect frame;
        fake->alerts.answer = [&](ModalAlert& alert) {
            auto* field = control<QLineEdit>(alert, "apiKeyField");
            if (!field)
                return -1;
            shown = field->text();
            echo = field->echoMode();
            frame = field->geometry();
            return 1001;
        };
        delegate->showApiKeyDialog();
        QCOMPARE(fake->alerts.shown[0].messageText, QString("Enter API Key"));
        QCOMPARE(fake->alerts.shown[0].informativeText, "Please enter your " + named + " API key");
        QCOMPARE(fake->alerts.shown[0].buttons, (QStringList{"Save", "Cancel"}));
        QCOMPARE(shown, QString("sk-old"));
        QCOMPARE(echo, QLineEdit::Password);
        QCOMPARE(frame, QRect(0, 0, 300, 24));
        QCOMPARE(fake->credentials.secret.value_or(""), QString("sk-old")); // Cancel
    }

    // With an endpoint of the user's own in force, the dialog sets that
    // endpoint's key and says which; the public key stays as it is.
    void apiKeyDialogForAStoredEndpoint() {
        // Keys for an endpoint of one's own are filed under "endpoint:" plus the address. The
        // address is set below with a trailing slash and the account has none, so both spellings
        // must lead to the same key.
        const QString account = "endpoint:https://openrouter.ai/api/v1";
        QVERIFY(delegate->setStoredBaseUrl(LLMProvider::openAI, "https://openrouter.ai/api/v1/")
                    .isEmpty());
        // The two stored keys differ, so the text shown in the field tells which account the
        // dialog read.
        fake->credentials.secret = "sk-public";
        fake->credentials.otherSecrets.insert(account, "sk-router-old");
        QString shown;
        fake->alerts.answer = [&](ModalAlert& alert) {
            auto* field = control<QLineEdit>(alert, "apiKeyField");
            if (!field)
                return -1;
            shown = field->text();
            field->setText("sk-router-new");
            return 1000;
        };
        delegate->showApiKeyDialog();
        QCOMPARE(fake->alerts.shown[0].informativeText, QString("API key for openrouter.ai"));
        QCOMPARE(shown, QString("sk-router-old"));
        QCOMPARE(fake->credentials.otherSecrets.value(account), QString("sk-router-new"));
        QCOMPARE(fake->credentials.secret, std::optional<QString>("sk-public"));
        // The list of written accounts catches what the check on the public key cannot: writing
        // the same value back to it.
        QCOMPARE(fake->credentials.writtenAccounts, QStringList{account});
    }

    void apiKeySavedExactlyOrRemoved_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("expected"); // none: removed
        // Blanks (a pasted line break, say) are never part of a key.
        QTest::newRow("blanks trimmed") << " sk-new \n"
                                        << "sk-new";
        QTest::newRow("empty removes") << ""
                                       << "<none>";
    }
    void apiKeySavedExactlyOrRemoved() {
        QFETCH(QString, typed);
        QFETCH(QString, expected);
        fake->credentials.secret = "sk-old";
        // Counts how often the menu was set before the dialog, to show that saving a key does not
        // rebuild it.
        const int menus = fake->statusItem.menuSets;
        fake->alerts.answer = [&](ModalAlert& alert) {
            if (auto* field = control<QLineEdit>(alert, "apiKeyField"))
                field->setText(typed);
            return 1000;
        };
        delegate->showApiKeyDialog();
        QCOMPARE(fake->credentials.secret.value_or("<none>"), expected);
        // Only the dialog itself was shown: a successful save raises no second alert.
        QCOMPARE(fake->alerts.shown.size(), 1);
        QCOMPARE(fake->statusItem.menuSets, menus);
        QVERIFY(fake->notifications.requests.isEmpty());
        // The prefix "sk-" covers both the old and the new key, so neither may reach the
        // preferences file.
        QVERIFY(!preferencesFile().contains("sk-"));
    }

    void refusedKeyIsReportedNeverShown() {
        // No keyring: the key is not kept anywhere, and the user is told why.
        fake->credentials.available = false;
        // Answers both alerts of this test. The first has the key field and gets the secret; one
        // without that field is simply closed with its first button.
        fake->alerts.answer = [&](ModalAlert& alert) {
            if (auto* field = control<QLineEdit>(alert, "apiKeyField")) {
                field->setText("sk-secret-123");
                return 1000;
            }
            return 1000;
        };
        delegate->showApiKeyDialog();
        // Index 0 is the key dialog and index 1 the report. Checking the count first keeps the
        // access to shown[1] within range.
        QCOMPARE(fake->alerts.shown.size(), 2);
        const ShownAlert& report = fake->alerts.shown[1];
        QCOMPARE(report.style, ModalAlert::Style::warning);
        QCOMPARE(report.buttons, QStringList{"OK"});
        QVERIFY2(report.informativeText.contains("not saved"), qPrintable(report.informativeText));
        QVERIFY(report.informativeText.contains("no keyring"));
        // The typed key may not be repeated in the title, the text or the preferences file, since
        // all of these can be seen or copied later.
        QVERIFY(!report.messageText.contains("sk-secret-123"));
        QVERIFY(!report.informativeText.contains("sk-secret-123"));
        QVERIFY(!preferencesFile().contains("sk-secret-123"));
        QVERIFY(!fake->credentials.secret);
    }

    // The placeholder is the default model of the provider in force, so the unrecognised
    // lower-case name gets the OpenAI one as well.
    void customModelDialog_data() {
        QTest::addColumn<QString>("storedProvider");
        QTest::addColumn<QString>("named");
        QTest::addColumn<QString>("placeholder");
        QTest::newRow("OpenAI") << "OpenAI"
                                << "OpenAI"
                                << "gpt-4o";
        QTest::newRow("Anthropic") << "Anthropic"
                                   << "Anthropic"
                                   << "claude-3-haiku-20240307";
        QTest::newRow("lower-case anthropic") << "anthropic"
                                              << "OpenAI"
                                              << "gpt-4o";
    }
    // Saves a model name with blanks around it and expects it back unchanged: "  my-model " keeps
    // its two leading blanks and the trailing one, whereas the key dialog trims its input.
    void customModelDialog() {
        QFETCH(QString, storedProvider);
        QFETCH(QString, named);
        QFETCH(QString, placeholder);
        delegate->setSelectedProviderRaw(storedProvider);
        delegate->setCustomModel("old-model");
        const int menus = fake->statusItem.menuSets;
        QString shown, shownPlaceholder;
        fake->alerts.answer = [&](ModalAlert& alert) {
            auto* field = control<QLineEdit>(alert, "customModelField");
            if (!field)
                return -1;
            shown = field->text();
            shownPlaceholder = field->placeholderText();
            field->setText("  my-model ");
            return 1000;
        };
        delegate->showCustomModelDialog();
        QCOMPARE(fake->alerts.shown[0].messageText, QString("Set Custom Model"));
        QCOMPARE(fake->alerts.shown[0].informativeText,
                 "Enter the model identifier for " + named + " (leave empty for default)");
        QCOMPARE(fake->alerts.shown[0].buttons, (QStringList{"Save", "Cancel"}));
        QCOMPARE(shown, QString("old-model"));
        QCOMPARE(shownPlaceholder, placeholder);
        // Reads back through a separate StoredSettings instead of asking the delegate, so the
        // value must have reached the store.
        QCOMPARE(StoredSettings(*fake).store.customModel(), QString("  my-model "));
        // Saving a model must not tidy up the provider: a raw "anthropic" stays as it was,
        // although the dialog treated it as OpenAI.
        QCOMPARE(StoredSettings(*fake).store.selectedProviderRaw(), storedProvider);
        QCOMPARE(fake->statusItem.menuSets, menus);
        QVERIFY(fake->notifications.requests.isEmpty());
    }

    void apiEndpointDialog_data() {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("reason"); // under the field; empty: none
        QTest::addColumn<QString>("stored"); // what the file holds afterwards
        QTest::addColumn<QString>("key");
        // Plain http passes here because the host is localhost; the blanks around the address are
        // dropped before it is stored.
        QTest::newRow("Ollama") << "OpenAI"
                                << " http://localhost:11434 "
                                << ""
                                << "http://localhost:11434"
                                << "openaiBaseURL";
        QTest::newRow("OpenRouter") << "OpenAI"
                                    << "https://openrouter.ai/api"
                                    << ""
                                    << "https://openrouter.ai/api"
                                    << "openaiBaseURL";
        QTest::newRow("Anthropic gateway") << "Anthropic"
                                           << "https://gw.example.com/anthropic"
                                           << ""
                                           << "https://gw.example.com/anthropic"
                                           << "anthropicBaseURL";
        // Same scheme and port as the Ollama row, but a host on the network, so only the host
        // decides the refusal.
        QTest::newRow("plain http to another computer")
            << "OpenAI"
            << "http://192.168.1.20:11434"
            << "Plain http:// is allowed only for this computer (localhost)"
            << "https://old.example.com"
            << "openaiBaseURL";
        QTest::newRow("not a URL") << "OpenAI"
                                   << "localhost:11434"
                                   << "Invalid API endpoint URL"
                                   << "https://old.example.com"
                                   << "openaiBaseURL";
        // An empty field is valid input: no reason is shown and Save stays enabled. An absent
        // setting also reads as an empty string, so the row holds whether the entry is blanked or
        // removed.
        QTest::newRow("emptied: the public service") << "OpenAI"
                                                     << ""
                                                     << ""
                                                     << ""
                                                     << "openaiBaseURL";
    }
    void apiEndpointDialog() {
        QFETCH(QString, provider);
        QFETCH(QString, typed);
        QFETCH(QString, reason);
        QFETCH(QString, stored);
        QFETCH(QString, key);
        // A variable inherited from the shell would take precedence over the stored address and
        // make the field read-only.
        qunsetenv("NUVREL_OPENAI_BASE_URL");
        qunsetenv("NUVREL_ANTHROPIC_BASE_URL");
        delegate->setSelectedProviderRaw(provider);
        // Writes to the settings directly, without the check that setStoredBaseUrl answers with a
        // reason. The provider column must hold an exact raw name, since the result is
        // dereferenced at once.
        delegate->settings.setBaseUrl(*LLMProvider::fromRawValue(provider),
                                      "https://old.example.com");
        QString shown, placeholder, status;
        bool saveEnabled = false;
        fake->alerts.answer = [&](ModalAlert& alert) {
            auto* field = control<QLineEdit>(alert, "apiEndpointField");
            if (!field)
                return -1;
            shown = field->text();
            placeholder = field->placeholderText();
            field->setText(typed);
            // Read straight after setText with no event loop in between, so the check must run
            // within the text change itself.
            status = control<QLabel>(alert, "apiEndpointStatus")->text();
            // The first button is Save, the one that a refused address has to disable.
            saveEnabled = alert.buttons().first()->isEnabled();
            // Presses Save even when the button is disabled. The refused rows still expect the old
            // address in the file, so the refusal must hold after the dialog too, not just in its
            // button.
            return 1000;
        };
        delegate->showApiEndpointDialog();
        QCOMPARE(fake->alerts.shown[0].messageText, QString("Set API Endpoint"));
        QCOMPARE(shown, QString("https://old.example.com"));
        QCOMPARE(placeholder, provider == "Anthropic" ? QString("https://api.anthropic.com")
                                                      : QString("https://api.openai.com"));
        QCOMPARE(status, reason);
        QCOMPARE(saveEnabled, reason.isEmpty());
        QSettings file(fake->preferencesPath(), QSettings::IniFormat);
        QCOMPARE(file.value(key).toString(), stored);
    }

    // The environment wins over the stored address: the field shows the variable's value read-only
    // and the text names the variable. Answering Save must not copy that value over the stored
    // one.
    void apiEndpointSetByTheEnvironment() {
        qputenv("NUVREL_OPENAI_BASE_URL", "https://gw.example.com");
        delegate->settings.setBaseUrl(LLMProvider::openAI, "http://localhost:11434");
        bool readOnly = false;
        QString shown;
        fake->alerts.answer = [&](ModalAlert& alert) {
            auto* field = control<QLineEdit>(alert, "apiEndpointField");
            if (!field)
                return -1;
            readOnly = field->isReadOnly();
            shown = field->text();
            return 1000;
        };
        delegate->showApiEndpointDialog();
        // Cleared before the checks, because a failing check returns at once and would leave the
        // variable set for the tests that follow.
        qunsetenv("NUVREL_OPENAI_BASE_URL");
        QVERIFY(readOnly);
        QCOMPARE(shown, QString("https://gw.example.com"));
        QVERIFY(fake->alerts.shown[0].informativeText.contains("NUVREL_OPENAI_BASE_URL"));
        QCOMPARE(delegate->storedBaseUrl(LLMProvider::openAI), QString("http://localhost:11434"));
    }

    // Opens the dialog three times with the same handler against a local server and counts the
    // requests: one for the first opening, none for the second, and one more after the key
    // changes.
    void customModelDialogOffersTheServicesModels() {
        MockLlmServer server;
        QVERIFY(server.listen());
        // Sends the model list request to the mock server; it must be set before the dialog opens.
        qputenv("NUVREL_OPENAI_BASE_URL", server.baseUrl().toUtf8());
        delegate->setCustomModel("typed-by-me");
        QStringList offered;
        QString kept;
        fake->alerts.answer = [&](ModalAlert& alert) {
            auto* list = alert.findChild<QComboBox*>("customModelFieldList");
            if (!list)
                return -1;
            // The list arrives while the dialog is open.
            (void)QTest::qWaitFor([&] { return list->count() > 0; }, 10000);
            // The wait above runs the event loop so the reply can arrive, for at most 10 seconds.
            // After a timeout the loop adds nothing and the comparison of the offered names fails.
            for (int i = 0; i < list->count(); ++i)
                offered << list->itemText(i);
            // Taken after the list has arrived, to show that filling the list does not replace the
            // user's own text. Only then is entry 0 picked, which is why "gpt-4o" ends up stored.
            kept = list->currentText();
            list->setCurrentIndex(0);
            return 1000;
        };
        delegate->showCustomModelDialog();
        QCOMPARE(offered, (QStringList{"gpt-4o", "gpt-4o-mini", "llama3.2:3b"}));
        QCOMPARE(kept, QString("typed-by-me"));
        QCOMPARE(StoredSettings(*fake).store.customModel(), QString("gpt-4o"));
        QCOMPARE(server.requests().size(), 1);

        // Cached: a second opening asks nobody.
        offered.clear();
        // The handler appends to the list of names, hence the clear before each opening; without
        // it the size here would be 6 instead of 3.
        delegate->showCustomModelDialog();
        QCOMPARE(offered.size(), 3);
        QCOMPARE(server.requests().size(), 1);
        // Another key is another answer.
        fake->credentials.secret = "sk-other";
        offered.clear();
        delegate->showCustomModelDialog();
        QCOMPARE(server.requests().size(), 2);
        qunsetenv("NUVREL_OPENAI_BASE_URL");
    }

    // The server refuses the list with 401. The dialog must stay usable with an empty list, and
    // the failure goes to the log, not to a second alert.
    void customModelDialogWithoutAList() {
        MockLlmServer server;
        QVERIFY(server.listen());
        MockLlmServer::Reply refusal;
        refusal.status = 401;
        refusal.body = R"({"error":{"message":"no"}})";
        server.setDefaultReply(refusal);
        qputenv("NUVREL_OPENAI_BASE_URL", server.baseUrl().toUtf8());
        // Started before the dialog opens so that the failure message cannot be missed.
        captureLog();
        // Starts at -1, as 0 is the expected result and would otherwise pass even if the handler
        // never found the list.
        int items = -1;
        fake->alerts.answer = [&](ModalAlert& alert) {
            auto* list = alert.findChild<QComboBox*>("customModelFieldList");
            if (!list)
                return -1;
            (void)QTest::qWaitFor([&] { return !log.isEmpty(); }, 10000);
            // The log line is the sign that the request has finished. Counting earlier would give
            // 0 merely because no answer had come yet.
            items = list->count();
            return 1001;
        };
        delegate->showCustomModelDialog();
        capture.reset();
        qunsetenv("NUVREL_OPENAI_BASE_URL");
        QCOMPARE(items, 0);
        // The exact comparison also shows that the log gives the status only and leaves out the
        // message from the server's reply.
        QCOMPARE(log, QStringList{"Model list from OpenAI unavailable: HTTP 401"});
        QVERIFY(fake->alerts.shown.size() == 1);
    }

    // Text typed before Cancel is discarded and the earlier model stays stored.
    void customModelCancelKeepsIt() {
        delegate->setCustomModel("old-model");
        fake->alerts.answer = [&](ModalAlert& alert) {
            if (auto* field = control<QLineEdit>(alert, "customModelField"))
                field->setText("other");
            return 1001;
        };
        delegate->showCustomModelDialog();
        QCOMPARE(StoredSettings(*fake).store.customModel(), QString("old-model"));
    }

    // Pins the geometry of the shortcut rows. Each row is 40 pixels below the last: labels at y 20
    // and 60, recorders at 10 and 50. A label of 150 and a recorder of 150 fill the width of 300.
    void shortcutsDialogLayout() {
        QMap<QString, QRect> frames;
        QStringList order;
        fake->alerts.answer = [&](ModalAlert& alert) {
            QWidget* view = alert.accessoryView();
            if (view->size() != QSize(300, 100))
                return -1;
            // children() lists the widgets in the order they were added to the view, so the
            // collected names also check that each label comes right before its recorder.
            for (QObject* child : view->children()) {
                if (auto* label = qobject_cast<QLabel*>(child)) {
                    order << label->text();
                    frames[label->text()] = label->geometry();
                } else if (auto* recorder = qobject_cast<ShortcutRecorder*>(child)) {
                    order << recorder->shortcutName();
                    frames[recorder->shortcutName()] = recorder->geometry();
                }
            }
            return 1001;
        };
        delegate->setShortcuts();
        QCOMPARE(fake->alerts.shown[0].messageText, QString("Set Keyboard Shortcuts"));
        QCOMPARE(fake->alerts.shown[0].informativeText, QString());
        QCOMPARE(fake->alerts.shown[0].buttons, (QStringList{"Save", "Cancel"}));
        QCOMPARE(order, (QStringList{"Process Text:", "processText",
                                     "Switch Language:", "switchLanguage"}));
        QCOMPARE(frames["Process Text:"], QRect(0, 20, 150, 20));
        QCOMPARE(frames["processText"], QRect(150, 10, 150, 30));
        QCOMPARE(frames["Switch Language:"], QRect(0, 60, 150, 20));
        QCOMPARE(frames["switchLanguage"], QRect(150, 50, 150, 30));
    }

    void shortcutsSavedRebuildCancelledStayRecorded_data() {
        QTest::addColumn<int>("closeWith");
        QTest::newRow("Save") << 1000;
        QTest::newRow("Cancel") << 1001;
    }
    // A recorded shortcut is stored at once, whichever button closes the dialog. The button
    // decides only whether the menu is rebuilt to show it.
    void shortcutsSavedRebuildCancelledStayRecorded() {
        QFETCH(int, closeWith);
        const int menus = fake->statusItem.menuSets;
        QVERIFY(!fake->statusItem.menu().items.empty());
        // A copy of the title, so it stays valid when a rebuild replaces the menu. The check above
        // makes sure there is an item 0.
        const QString before = fake->statusItem.menu().items.at(0).title;
        fake->alerts.answer = [&](ModalAlert& alert) {
            // What the recorder stores the moment the user presses the keys.
            auto* recorder = alert.accessoryView()->findChild<ShortcutRecorder*>();
            if (!recorder)
                return -1;
            fake->shortcuts.setShortcut(recorder->shortcutName(), QKeySequence("Ctrl+Alt+P"));
            return closeWith;
        };
        delegate->setShortcuts();
        QCOMPARE(fake->shortcuts.shortcut("processText").value_or(QKeySequence()),
                 QKeySequence("Ctrl+Alt+P"));
        const QString after = fake->statusItem.menu().items.at(0).title;
        if (closeWith == 1000) {
            // Exactly one rebuild, although the shortcut had already been stored while the dialog
            // was open.
            QCOMPARE(fake->statusItem.menuSets, menus + 1);
            QCOMPARE(after, "Process Clipboard (" +
                                ShortcutRegistry::displayText(QKeySequence("Ctrl+Alt+P")) + ")");
        } else {
            // After Cancel the new shortcut is in force but the menu keeps its old title.
            QCOMPARE(fake->statusItem.menuSets, menus);
            QCOMPARE(after, before);
        }
    }

    void aboutTextByteForByte() {
        delegate->showAbout();
        QCOMPARE(fake->alerts.shown.size(), 1);
        QCOMPARE(fake->alerts.shown[0].messageText, QString("About Nuvrel"));
        QCOMPARE(fake->alerts.shown[0].buttons, QStringList{"OK"});
        // One literal joined from adjacent pieces, so NUVREL_VERSION has to be a string literal
        // itself. Comparing UTF-8 bytes makes every blank and line break count.
        const QByteArray expected =
            "Nuvrel is a clipboard enhancement tool that uses AI to improve your text.\n"
            "\n"
            "Usage:\n"
            "1. Copy text to clipboard (Ctrl+C)\n"
            "2. Press your Nuvrel keyboard shortcut\n"
            "3. Wait for processing\n"
            "4. Paste enhanced text (Ctrl+V)\n"
            "\n"
            "Supported APIs: OpenAI and Anthropic\n"
            "\n"
            "Version: " NUVREL_VERSION "\n"
            "Licence: GNU GPL version 3 or later, with no warranty";
        QCOMPARE(fake->alerts.shown[0].informativeText.toUtf8(), expected);
    }

    void realKeyDialogTypedAndConfirmedWithReturn() {
        // Declared before the delegate that holds its address, so it is destroyed after it.
        DialogAlerts alerts;
        auto d = fake->makeDelegate({.alerts = &alerts});
        launch(*d, *fake);
        // Must be registered before showApiKeyDialog, which does not return until the dialog
        // closes. The focus check comes first because the typed keys go to whichever widget has
        // the focus.
        whenAlertOpens([](ModalAlert& alert) {
            QCOMPARE(QApplication::focusWidget(), control<QLineEdit>(alert, "apiKeyField"));
            typeText("sk-typed");
            // Return in the field must act as Save; the stored key below is the proof.
            typeKey(Qt::Key_Return);
            failOnNextAlert();
        });
        d->showApiKeyDialog();
        stopAlertWatchers();
        QCOMPARE(fake->credentials.secret.value_or(""), QString("sk-typed"));
    }
};

// The class with Q_OBJECT is defined in this .cpp, so the generated moc code needs its full
// definition and is included after it.
QTEST_MAIN(TestSettingDialogs)
#include "test_setting_dialogs.moc"
