/*
 * Drives the settings window through its controls and checks what reaches the settings store, the
 * fake keyring, the menu, the notifications and the log. Before each test, init makes and launches
 * a delegate over a fake desktop; the test opens the window with show(), finds controls by object
 * name, types or clicks, and reads the result back through a fresh StoredSettings or the fakes.
 * cleanup drops the delegate and checks that no window is left. Tests of typed text set the write
 * delay in delegate->timing, so that a pending text is stored either soon or practically never by
 * itself.
 */
#include "../dialogs/dialog_test_support.h"
#include "core/endpoint_presets.h"
#include "core/log.h"
#include "fakes/delegate_test.h"
#include "fakes/menu_lookup.h"
#include "fakes/settings_window.h"
#include "mock_llm_server.h"
#include "settings/settings_view.h"
#include "settings/toggle_switch.h"
#include "widgets/shortcut_recorder.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFile>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>

using namespace testing;

namespace {

SettingsView* openWindow() {
    return openSettingsWindow();
}

int windowCount() {
    // The list's size is a qsizetype; the cast lets the tests compare the count with a plain int
    // literal.
    return int(settingsWindows().size());
}

// Searches the descendants of the view by type and object name, so a control with the right name
// but another type counts as not found. A null view is accepted and gives null. The callers here
// use the result without a check, so the warning is what tells which control was missing before
// the test crashes on it.
template <typename T> T* find(QWidget* view, const QString& name) {
    T* found = view ? view->findChild<T*>(name) : nullptr;
    if (!found)
        qWarning("no control %s", qPrintable(name));
    return found;
}

// The form's texts from top to bottom: labels, switches and segments.
QStringList textsInOrder(SettingsView* view) {
    QWidget* form = view->findChild<QWidget*>("settingsForm");
    QList<QPair<QPoint, QString>> items;
    for (QWidget* w : form->findChildren<QWidget*>()) {
        // Asks whether the widget would show if the view did, so the hidden status labels stay out
        // of the list whether or not the window is exposed yet.
        if (!w->isVisibleTo(view))
            continue;
        QString text;
        // The first type that matches decides the text. Controls that match none of them, such as
        // line edits, and push buttons that are not checkable leave the text empty and are dropped
        // below.
        if (auto* label = qobject_cast<QLabel*>(w))
            text = label->text();
        else if (auto* toggle = qobject_cast<ToggleSwitch*>(w))
            text = "[switch] " + toggle->text();
        else if (auto* button = qobject_cast<QPushButton*>(w); button && button->isCheckable())
            text = "[segment] " + button->text();
        else if (auto* recorder = qobject_cast<ShortcutRecorder*>(w))
            text = "[recorder] " + recorder->shortcutName();
        if (!text.isEmpty())
            items.append({w->mapTo(form, w->rect().center()), text});
    }
    // By centre line; controls of one row (centred on each other) left to right.
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first.y() < b.first.y(); });
    // Centres in one row may differ by a pixel or so. With a label at x 40, y 101 and its recorder
    // at x 300, y 100, the sort puts the recorder first; the two are within 3 pixels in height, so
    // this pass swaps them back. It only exchanges neighbours once, which is enough for a row of
    // two controls.
    for (qsizetype i = 1; i < items.size(); ++i)
        if (std::abs(items[i].first.y() - items[i - 1].first.y()) <= 3 &&
            items[i].first.x() < items[i - 1].first.x())
            std::swap(items[i], items[i - 1]);
    QStringList texts;
    for (const auto& i : items)
        texts << i.second;
    return texts;
}

} // namespace

// The base class supplies the delegate, the fake desktop and the captured log, along with the
// methods that make and drop the delegate.
class TestSettingsView : public DelegateTest {
    Q_OBJECT

    SettingsView* show() {
        delegate->showSettingsWindow();
        SettingsView* view = openWindow();
        // Focus and repaint checks need a window that is really on the screen, hence the wait.
        // QVERIFY cannot stand here, since it returns without a value: a missed exposure only
        // warns, and a missing window comes back as null, which the tests check before they go on.
        if (view && !QTest::qWaitForWindowExposed(view))
            qWarning("settings window not exposed");
        return view;
    }

private Q_SLOTS:
    // Runs once, before the first init, so the variables are in place before any delegate exists.
    void initTestCase() {
        // A window with a stored key asks the public endpoint for its models:
        // the request goes to a proxy on this machine that is not there, so
        // the test never reaches for the network.
        qputenv("https_proxy", "http://127.0.0.1:9");
        // Both spellings are set, since whoever reads the variable may look for either one.
        qputenv("HTTPS_PROXY", "http://127.0.0.1:9");
    }
    // The log is captured after the launch, so that the tests look at what their own actions log
    // and not at the lines written while starting.
    void init() {
        QVERIFY(makeDelegate());
        launch(*delegate, *fake);
        captureLog();
    }
    // Qt Test calls this after a failed test as well, so a window left open by an early return
    // does not reach the next test.
    void cleanup() {
        dropDelegate(); // the delegate takes its window along
        QCOMPARE(windowCount(), 0);
    }

    // Each row types one text over an endpoint that is already stored. With an empty reason the
    // text is taken and replaces the stored one; with a reason the earlier address must survive.
    // The cleared row counts as taken too: the setting then reads as empty, which means the public
    // service.
    void endpointFieldChecksAsTyped_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("reason"); // empty: taken
        QTest::addColumn<QString>("stored");
        QTest::newRow("Ollama") << "http://localhost:11434"
                                << ""
                                << "http://localhost:11434";
        QTest::newRow("OpenRouter") << "https://openrouter.ai/api"
                                    << ""
                                    << "https://openrouter.ai/api";
        QTest::newRow("plain http to another computer")
            << "http://10.0.0.5:11434"
            << "Plain http:// is allowed only for this computer (localhost)"
            << "https://kept.example.com";
        QTest::newRow("half typed") << "https:/"
                                    << "Invalid API endpoint URL"
                                    << "https://kept.example.com";
        QTest::newRow("cleared") << ""
                                 << ""
                                 << "";
    }
    void endpointFieldChecksAsTyped() {
        QFETCH(QString, typed);
        QFETCH(QString, reason);
        QFETCH(QString, stored);
        // A value from the environment wins over the stored one and makes the field read-only, so
        // a variable set on the machine running the tests has to go before the window opens.
        qunsetenv("NUVREL_OPENAI_BASE_URL");
        delegate->settings.setBaseUrl(LLMProvider::openAI, "https://kept.example.com");
        SettingsView* view = show();
        QVERIFY(view);
        auto* field = find<QLineEdit>(view, "apiEndpointField");
        QCOMPARE(field->text(), QString("https://kept.example.com"));
        QCOMPARE(field->placeholderText(), QString("https://api.openai.com"));
        QVERIFY(!field->isReadOnly());
        // Selected as a whole, so that the first key replaces the stored address instead of adding
        // to it.
        field->selectAll();
        // keyClicks() with an empty text would press no key at all, so the cleared row deletes the
        // selection instead.
        if (typed.isEmpty())
            QTest::keyClick(field, Qt::Key_Delete);
        else
            QTest::keyClicks(field, typed);
        QTest::keyClick(field, Qt::Key_Return); // editing finished
        auto* status = find<QLabel>(view, "apiEndpointStatus");
        QCOMPARE(status->isVisibleTo(view), !reason.isEmpty());
        QCOMPARE(status->text(), reason);
        // Read from the INI file itself and not through the store, which also pins the name of the
        // key on disk.
        QSettings file(fake->preferencesPath(), QSettings::IniFormat);
        QCOMPARE(file.value("openaiBaseURL").toString(), stored);
        // Named in the log once, when the window closes, and only when taken.
        QVERIFY(log.filter("OpenAI endpoint:").isEmpty());
        view->close();
        // The Ollama row expects its own address followed by /v1/chat/completions and the note
        // that it was stored; the cleared row expects the public address. The text is built for
        // the refused rows as well, but the comparison below then wants no line at all.
        const QString inForce =
            stored.isEmpty() ? "https://api.openai.com/v1/chat/completions (the public service)"
                             : stored + "/v1/chat/completions (from the stored openaiBaseURL)";
        QCOMPARE(log.filter("OpenAI endpoint:"),
                 reason.isEmpty() ? QStringList{"OpenAI endpoint: " + inForce} : QStringList{});
    }

    void endpointSetByTheEnvironmentIsReadOnly() {
        // Set before the window opens, because the field is filled at that moment. Each provider
        // has its own variable, so Anthropic has to be the selected provider for this one to show.
        qputenv("NUVREL_ANTHROPIC_BASE_URL", "https://gw.example.com/anthropic");
        delegate->setSelectedProviderRaw("Anthropic");
        SettingsView* view = show();
        QVERIFY(view);
        auto* field = find<QLineEdit>(view, "apiEndpointField");
        QCOMPARE(field->text(), QString("https://gw.example.com/anthropic"));
        QVERIFY(field->isReadOnly());
        QCOMPARE(find<QLabel>(view, "apiEndpointCaption")->text(),
                 QString("Set by NUVREL_ANTHROPIC_BASE_URL"));
        // The other provider's endpoint is its own.
        find<QPushButton>(view, "provider_OpenAI")->click();
        QVERIFY(!field->isReadOnly());
        QCOMPARE(field->placeholderText(), QString("https://api.openai.com"));
        qunsetenv("NUVREL_ANTHROPIC_BASE_URL");
    }

    void formSectionsInOrder() {
        SettingsView* view = show();
        QVERIFY(view);
        QCOMPARE(view->windowTitle(), QString("Nuvrel"));
        QCOMPARE(view->size(), QSize(450, 600));
        // Equal minimum and maximum sizes are what keeps the user from resizing the window.
        QCOMPARE(view->minimumSize(), QSize(450, 600));
        QCOMPARE(view->maximumSize(), QSize(450, 600));
        QVERIFY(!(view->windowFlags() & Qt::FramelessWindowHint));
        QCOMPARE(find<QLabel>(view, "title")->text(), QString("Nuvrel"));
        QCOMPARE(find<QLabel>(view, "subtitle")->text(), QString("AI-Powered Text Enhancement"));
        auto* logo = find<QLabel>(view, "logo");
        QCOMPARE(logo->size(), QSize(64, 64));
        QVERIFY(!logo->pixmap().isNull());

        // The notification section stands in the form twice with the same texts, so one list is
        // added to the expected order at two places.
        const QStringList notifications{"Notifications", "[switch] Show Notifications",
                                        "[switch] Play Notification Sounds",
                                        "Control how Nuvrel notifies you of events"};
        // These texts hold for fresh settings: OpenAI is chosen, the fake keys refuse nothing and
        // the desktop tells window classes, as the help under Replace the Selection changes
        // otherwise. The two provider segments share a row and are listed from left to right. The
        // prompt shortcuts have a single row, for the first prompt of the library.
        QStringList expected{"General",
                             "[switch] Start at Login",
                             "Start Nuvrel when you log in to your desktop",
                             "LLM Provider",
                             "[segment] OpenAI",
                             "[segment] Anthropic",
                             "API Endpoint",
                             "Leave empty to use the public service",
                             "[switch] Replace the Selection",
                             "Select text anywhere and press a shortcut: the answer replaces it, "
                             "and your clipboard is kept.",
                             "API Key",
                             "Your API key for OpenAI"};
        expected += notifications;
        expected += QStringList{"Custom Model", "Leave empty to use the default model",
                                "Processing Prompt", "Instructions for how to process the text"};
        expected += notifications;
        expected += QStringList{"Keyboard Shortcuts",
                                "Process Text:",
                                "[recorder] processText",
                                "Toggle Auto Mode:",
                                "[recorder] toggleMonitoring",
                                "Ask Nuvrel:",
                                "[recorder] askNuvrel",
                                "Prompt Shortcuts",
                                delegate->prompts.first().name,
                                "[recorder] prompt_" + delegate->prompts.first().idText(),
                                "Each runs Process Text with that prompt",
                                "[switch] Auto Mode",
                                "When enabled, Nuvrel will watch your clipboard for text",
                                "[switch] Review Answers",
                                "Show each answer in a small window before it is used."};
        QCOMPARE(textsInOrder(view), expected);

        auto* key = find<QLineEdit>(view, "apiKeyField");
        QCOMPARE(key->echoMode(), QLineEdit::Password);
        QCOMPARE(key->placeholderText(), QString("Enter your API key"));
        QCOMPARE(find<QLineEdit>(view, "customModelField")->placeholderText(),
                 QString("e.g. gpt-4o"));
        QCOMPARE(find<QPlainTextEdit>(view, "promptEditor")->height(), 80);
    }

    void fillsFromStoredSettings_data() {
        // The stored name is matched exactly. With "anthropic" in lower case the window shows
        // OpenAI, while the stored text stays as it is, even after a click on the OpenAI segment,
        // which is already the one shown.
        QTest::addColumn<QString>("storedProvider"); // empty: none stored
        QTest::addColumn<QString>("shownSegment");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("placeholder");
        QTest::newRow("nothing stored") << ""
                                        << "OpenAI"
                                        << "Your API key for OpenAI"
                                        << "e.g. gpt-4o";
        QTest::newRow("Anthropic") << "Anthropic"
                                   << "Anthropic"
                                   << "Your API key for Anthropic"
                                   << "e.g. claude-3-haiku-20240307";
        QTest::newRow("lower-case anthropic") << "anthropic"
                                              << "OpenAI"
                                              << "Your API key for OpenAI"
                                              << "e.g. gpt-4o";
    }
    void fillsFromStoredSettings() {
        QFETCH(QString, storedProvider);
        QFETCH(QString, shownSegment);
        QFETCH(QString, caption);
        QFETCH(QString, placeholder);
        if (!storedProvider.isEmpty())
            delegate->setSelectedProviderRaw(storedProvider);
        // The values are stored before show(), since the text fields are filled when the window
        // opens. The blanks around the model name and the line break in the prompt are there to
        // prove that neither is trimmed or changed on the way.
        fake->credentials.secret = "sk-stored";
        delegate->setCustomModel(" my-model ");
        delegate->setLastUsedPrompt("Be brief.\nBe kind.");

        SettingsView* view = show();
        QVERIFY(view);
        QVERIFY(find<QPushButton>(view, "provider_" + shownSegment)->isChecked());
        QCOMPARE(find<QLabel>(view, "apiKeyCaption")->text(), caption);
        QCOMPARE(find<QLineEdit>(view, "customModelField")->placeholderText(), placeholder);
        QCOMPARE(find<QLineEdit>(view, "apiKeyField")->text(), QString("sk-stored"));
        QCOMPARE(find<QLineEdit>(view, "customModelField")->text(), QString(" my-model "));
        QCOMPARE(find<QPlainTextEdit>(view, "promptEditor")->toPlainText(),
                 QString("Be brief.\nBe kind."));

        // Filling writes nothing; choosing the segment already shown neither.
        StoredSettings stored(*fake);
        // Looks for the key itself and not for its value: a default written back by mistake would
        // read the same as no stored provider.
        QCOMPARE(stored.preferences.contains("selectedProvider"), !storedProvider.isEmpty());
        find<QPushButton>(view, "provider_" + shownSegment)->click();
        QCOMPARE(StoredSettings(*fake).preferences.contains("selectedProvider"),
                 !storedProvider.isEmpty());
        if (!storedProvider.isEmpty())
            QCOMPARE(StoredSettings(*fake).store.selectedProviderRaw(), storedProvider);
        // Putting the stored key into its field must not count as typing, or each opening of the
        // window would write to the keyring.
        QCOMPARE(fake->credentials.writes, 0);
    }

    void providerChoiceWritesThrough() {
        // Starts from the name that is not recognised, so OpenAI is the segment shown and the
        // click on Anthropic is a real change. The properly spelt name must then replace the
        // stored one.
        delegate->setSelectedProviderRaw("anthropic");
        SettingsView* view = show();
        QVERIFY(view);
        find<QPushButton>(view, "provider_Anthropic")->click();
        QCOMPARE(StoredSettings(*fake).store.selectedProviderRaw(), QString("Anthropic"));
        QCOMPARE(find<QLabel>(view, "apiKeyCaption")->text(),
                 QString("Your API key for Anthropic"));
        QCOMPARE(find<QLineEdit>(view, "customModelField")->placeholderText(),
                 QString("e.g. claude-3-haiku-20240307"));
        find<QPushButton>(view, "provider_OpenAI")->click();
        QCOMPARE(StoredSettings(*fake).store.selectedProviderRaw(), QString("OpenAI"));
        QVERIFY(fake->notifications.requests.isEmpty());
    }

    // Typed texts are stored when typing pauses, when the field is left or
    // the window closes; not at every keystroke, so a half-typed value is
    // never stored or used.
    void textFieldsAreStoredWhenTypingEnds_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("ending"); // "pause", "leave" or "close"
        // Three fields and three endings make nine rows, with names such as "promptEditor, leave".
        for (const char* field : {"apiEndpointField", "customModelField", "promptEditor"})
            for (const char* ending : {"pause", "leave", "close"})
                QTest::addRow("%s, %s", field, ending) << field << ending;
    }
    void textFieldsAreStoredWhenTypingEnds() {
        QFETCH(QString, field);
        QFETCH(QString, ending);
        // Kept for the end of the test: editing the prompt text must change the last used prompt
        // and not the prompts in the library.
        const QByteArray library = StoredSettings(*fake).store.promptsData();
        // The delay for the API key also governs these fields. Only in the pause rows is it short
        // enough to run out during the test; with 1000, a text that gets stored can only come from
        // leaving the field or closing the window.
        delegate->timing.apiKeyWriteDelay = ending == "pause" ? 0.3 : 1000;
        SettingsView* view = show();
        QVERIFY(view);
        // Focus events reach only the active window. Without these waits, moving the focus to
        // another field later on might send no focus-out event, and the leave rows would see
        // nothing stored.
        view->activateWindow();
        QTRY_VERIFY(view->isActiveWindow());
        // Looked up as a plain QWidget, because the row decides whether it is a QLineEdit or a
        // QPlainTextEdit.
        QWidget* editor = find<QWidget>(view, field);
        editor->setFocus();
        QTRY_VERIFY(editor->hasFocus());
        // Reads the setting behind this row's field anew at each call, so the checks see what is
        // stored and not what the window holds. The branches have to return the same type, as the
        // lambda's return type is deduced from them.
        const auto stored = [&] {
            StoredSettings now(*fake);
            if (field == "apiEndpointField")
                return now.store.baseUrl(LLMProvider::openAI);
            if (field == "customModelField")
                return now.store.customModel();
            return now.store.lastUsedPrompt();
        };
        const QString before = stored();
        const QString typed =
            field == "apiEndpointField" ? "http://localhost:11434" : " typed text, more ";
        // The prompt editor may open with a text in it, which the typing has to replace; the other
        // two fields are empty with fresh settings.
        if (auto* prompt = qobject_cast<QPlainTextEdit*>(editor))
            prompt->selectAll();
        QTest::keyClicks(editor, typed.left(16));
        // "http://localhost" is a usable address, but only part of the one meant.
        QCOMPARE(stored(), before);
        // The cut after 16 characters leaves ":11434" for the endpoint and "e " for the other two
        // fields. Even the complete text is not stored yet, since nothing has ended the typing.
        QTest::keyClicks(editor, typed.mid(16));
        QCOMPARE(stored(), before);
        // The pause rows need no action here: the polling below simply outlasts the short delay.
        if (ending == "leave")
            find<QLineEdit>(view, "apiKeyField")->setFocus();
        else if (ending == "close")
            view->close();
        QTRY_COMPARE(stored(), typed);
        // The library is not touched.
        QCOMPARE(StoredSettings(*fake).store.promptsData(), library);
    }

    // The endpoint list offers the services of the chosen protocol; picking
    // one fills the field, stores it, and the key and model list follow.
    void presetsFillTheEndpoint() {
        MockLlmServer server;
        QVERIFY(server.listen());
        // Given in reverse order, so that finding served-model-a at index 0 below shows that the
        // list is sorted.
        server.setModels({"served-model-b", "served-model-a"});
        // The table as it is, with one service pointed at the test's server.
        for (nuvrel::EndpointPreset& preset : delegate->endpointPresets)
            if (preset.name == "LM Studio (this computer)")
                preset.address = server.baseUrl() + "/v1";
        // The keyring account of such an endpoint is "endpoint:" followed by the address as it is
        // stored, /v1 included. The key put under this name below is the one the window has to
        // find.
        const QString account = "endpoint:" + server.baseUrl() + "/v1";
        // No public key: the public service's list is never asked for here.
        fake->credentials.otherSecrets.insert(account, "sk-for-lm-studio");
        SettingsView* view = show();
        QVERIFY(view);
        auto* list = find<QComboBox>(view, "apiEndpointFieldList");
        auto* field = find<QLineEdit>(view, "apiEndpointField");
        auto* key = find<QLineEdit>(view, "apiKeyField");
        auto* caption = find<QLabel>(view, "apiKeyCaption");
        // Reads the box at each call, so the same lambda serves again after the provider has
        // changed.
        const auto offered = [list] {
            QStringList names;
            for (int i = 0; i < list->count(); ++i)
                names << list->itemText(i);
            return names;
        };
        // The names come from the built-in table and not from the delegate's copy. The test
        // changed only an address in that copy, so the names and their order must still agree.
        QStringList openAI;
        for (const nuvrel::EndpointPreset& preset : nuvrel::endpointPresets(LLMProvider::openAI))
            openAI << preset.name;
        QCOMPARE(offered(), openAI);
        QCOMPARE(key->text(), QString());

        // Emitting the signal stands for the user's pick: QComboBox sends activated only for a
        // choice made by the user, not for setCurrentIndex().
        list->activated(openAI.indexOf("LM Studio (this computer)"));
        QCOMPARE(field->text(), server.baseUrl() + "/v1");
        QCOMPARE(StoredSettings(*fake).store.baseUrl(LLMProvider::openAI),
                 server.baseUrl() + "/v1");
        QCOMPARE(key->text(), QString("sk-for-lm-studio"));
        // For an endpoint other than the public one the caption names the host, without port or
        // path, in place of the provider.
        QCOMPARE(caption->text(), QString("Your API key for 127.0.0.1"));
        auto* models = find<QComboBox>(view, "customModelFieldList");
        // The names arrive over HTTP, so they have to be waited for.
        QTRY_COMPARE(models->count(), 2);
        QCOMPARE(models->itemText(0), QString("served-model-a"));
        // The stored address already ends in /v1, so the path must hold it once and not become
        // /v1/v1/models.
        QCOMPARE(server.requests().last().path, QByteArray("/v1/models"));
        QCOMPARE(server.requests().last().header("Authorization").value_or(""),
                 QByteArray("Bearer sk-for-lm-studio"));

        // A key typed now is that endpoint's; the public one stays.
        delegate->timing.apiKeyWriteDelay = 0.02;
        key->selectAll();
        QTest::keyClicks(key, "sk-new-for-lm-studio");
        QTRY_COMPARE(fake->credentials.otherSecrets.value(account),
                     QString("sk-new-for-lm-studio"));
        // The public service's key lives in secret, the keys of other endpoints in otherSecrets
        // under their account. A key written to the wrong place would show up here.
        QVERIFY(!fake->credentials.secret);

        // Back to the public service: its key (none) shows.
        list->activated(0);
        // The first entry is the public service. Picking it stores an empty address instead of
        // spelling out the public one.
        QCOMPARE(field->text(), QString());
        QCOMPARE(StoredSettings(*fake).store.baseUrl(LLMProvider::openAI), QString());
        QCOMPARE(key->text(), QString());
        // A single entry means that only the typed key was written: the key field also changed its
        // text when the endpoint did, and that must not be taken for typing.
        QCOMPARE(fake->credentials.writtenAccounts, QStringList{account});
        QCOMPARE(caption->text(), QString("Your API key for OpenAI"));

        // Anthropic's protocol is offered Anthropic only.
        find<QPushButton>(view, "provider_Anthropic")->click();
        QCOMPARE(offered(), QStringList{"Anthropic"});
    }

    // The section stands in the form twice, with _1 and _2 at the end of the object names, and
    // both copies edit the same settings. The clicks alternate between the copies, so each one is
    // seen both changing a setting and following a change made in the other.
    void notificationSwitchesShareTheirSettings() {
        SettingsView* view = show();
        QVERIFY(view);
        auto* show1 = find<ToggleSwitch>(view, "showNotificationsSwitch_1");
        auto* show2 = find<ToggleSwitch>(view, "showNotificationsSwitch_2");
        auto* sounds1 = find<ToggleSwitch>(view, "playNotificationSoundsSwitch_1");
        auto* sounds2 = find<ToggleSwitch>(view, "playNotificationSoundsSwitch_2");
        QVERIFY(show1->isChecked() && show2->isChecked());
        QVERIFY(sounds1->isEnabled() && sounds2->isEnabled());

        sounds2->click();
        QCOMPARE(StoredSettings(*fake).store.playNotificationSounds(), false);
        QVERIFY(!sounds1->isChecked());
        sounds1->click();
        QCOMPARE(StoredSettings(*fake).store.playNotificationSounds(), true);

        // Switching notifications off disables both sound switches but leaves their setting alone,
        // so switching them on again brings back the earlier choice.
        show2->click();
        QCOMPARE(StoredSettings(*fake).store.showNotifications(), false);
        QVERIFY(!show1->isChecked());
        QVERIFY(!sounds1->isEnabled() && !sounds2->isEnabled());
        QVERIFY(sounds1->isChecked() && sounds2->isChecked()); // value kept
        QCOMPARE(StoredSettings(*fake).store.playNotificationSounds(), true);
        show1->click();
        QCOMPARE(StoredSettings(*fake).store.showNotifications(), true);
        QVERIFY(sounds2->isEnabled());
        // Changing these switches must not itself bring up a notification.
        QVERIFY(fake->notifications.requests.isEmpty());
    }

    void switchesFollowChangesMadeElsewhere() {
        SettingsView* view = show();
        QVERIFY(view);
        auto* show1 = find<ToggleSwitch>(view, "showNotificationsSwitch_1");
        auto* autoMode = find<ToggleSwitch>(view, "autoModeSwitch");
        delegate->toggleShowNotifications(); // the menu item
        QVERIFY(!show1->isChecked());
        delegate->toggleAutoMode(); // the shortcut
        QVERIFY(autoMode->isChecked());
        // Even a change that bypasses the delegate shows when the window is drawn.
        delegate->settings.setShowNotifications(true);
        // The line above writes straight to the settings, so no signal tells the window. The
        // switch catches up when the window is painted, and update() only schedules that, hence
        // the polling.
        view->update();
        QTRY_VERIFY(show1->isChecked());
    }

    void reviewAnswersSwitchAndMenuItemAgree() {
        SettingsView* view = show();
        QVERIFY(view);
        auto* review = find<ToggleSwitch>(view, "reviewAnswersSwitch");
        QVERIFY(!review->isChecked());
        review->click();
        QCOMPARE(StoredSettings(*fake).store.reviewAnswers(), true);
        // Pins the name of the key and its type as a bool as well, which the getter alone would
        // not show.
        QCOMPARE(fake->preferences->value("reviewAnswers"), QVariant(true));
        delegate->toggleReviewAnswers(); // the menu item
        QVERIFY(!review->isChecked());
        QCOMPARE(StoredSettings(*fake).store.reviewAnswers(), false);
    }

    void autoModeSwitchStartsAndStopsQuietly() {
        SettingsView* view = show();
        QVERIFY(view);
        // Taken after the window is open, so that a menu set by the switch would make the count at
        // the end differ.
        const int menus = fake->statusItem.menuSets;
        auto* autoMode = find<ToggleSwitch>(view, "autoModeSwitch");
        QVERIFY(!autoMode->isChecked());
        QVERIFY(!fake->statusItem.tint);

        autoMode->click();
        QCOMPARE(StoredSettings(*fake).store.isAutoModeEnabled(), true);
        QVERIFY(delegate->clipboardMonitor);
        QVERIFY(fake->statusItem.tint); // the auto-mode tint on the idle icon
        QVERIFY(log.contains("Clipboard monitoring started"));

        // Switching off drops the monitor altogether instead of keeping a paused one, so the
        // pointer tells whether the clipboard is being watched.
        autoMode->click();
        QCOMPARE(StoredSettings(*fake).store.isAutoModeEnabled(), false);
        QVERIFY(!delegate->clipboardMonitor);
        QVERIFY(!fake->statusItem.tint);
        QCOMPARE(log.last(), QString("Clipboard monitoring stopped"));

        QVERIFY(fake->notifications.requests.isEmpty());
        // The tint changes on the status item without its menu being set again.
        QCOMPARE(fake->statusItem.menuSets, menus);
    }

    // The switch stores `replaceSelection` and follows the setting however
    // it changes; where no keys can be sent, its help says why.
    void replaceSelectionSwitch_data() {
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<bool>("wayland"); // no window classes told
        // The two conditions are independent of each other, so the four rows cover each
        // combination: Wayland adds a sentence to the help, a refusal adds a line after it.
        QTest::newRow("keys can be sent") << "" << false;
        QTest::newRow("no keys on this desktop")
            << "Your desktop does not let Nuvrel type: the answer stays on the clipboard" << false;
        QTest::newRow("Wayland") << "" << true;
        QTest::newRow("Wayland, no keys")
            << "Your desktop does not let Nuvrel type: the answer stays on the clipboard" << true;
    }
    void replaceSelectionSwitch() {
        QFETCH(QString, refusal);
        QFETCH(bool, wayland);
        // Set before show(), because the help is put together when the window opens. A later
        // change needs the delegate's signal, as the next test shows.
        fake->keys.refusal = refusal;
        fake->keys.windowClasses = !wayland;
        SettingsView* view = show();
        QVERIFY(view);
        auto* toggle = find<ToggleSwitch>(view, "replaceSelectionSwitch");
        QVERIFY(!toggle->isChecked());
        QString help = "Select text anywhere and press a shortcut: the answer replaces it, "
                       "and your clipboard is kept.";
        if (wayland)
            help += " On Wayland, Nuvrel cannot tell a terminal from other windows: a terminal "
                    "gets Ctrl+C, which stops the program running in it.";
        // The refusal comes last and on a line of its own, after the Wayland sentence where there
        // is one.
        QCOMPARE(find<QLabel>(view, "replaceSelectionCaption")->text(),
                 refusal.isEmpty() ? help : help + "\n" + refusal);

        // The refusal only explains: in the rows that have one the switch can still be turned on,
        // and the choice is stored.
        toggle->click();
        QCOMPARE(StoredSettings(*fake).store.replaceSelection(), true);
        QTRY_COMPARE(itemState(fake->statusItem.menu(), "Replace the Selection"), 1);
        // From the menu, the switch follows.
        QVERIFY(fake->statusItem.choose("Replace the Selection"));
        QCOMPARE(StoredSettings(*fake).store.replaceSelection(), false);
        QTRY_VERIFY(!toggle->isChecked());
    }

    // The desktop answers whether Nuvrel may type at any time (a dialog, a
    // session it ends later): the help follows.
    void replaceSelectionHelpFollowsTheDesktop() {
        SettingsView* view = show();
        QVERIFY(view);
        auto* caption = find<QLabel>(view, "replaceSelectionCaption");
        // Only a refusal brings a line break into the help, so its absence means that none is
        // shown.
        QVERIFY(!caption->text().contains("\n"));
        fake->keys.refusal =
            "Your desktop does not let Nuvrel type: the answer stays on the clipboard";
        // The fake changes its answer without telling anyone. The signal is what makes the window
        // ask again and rebuild the help.
        Q_EMIT delegate->switchSettingChanged();
        QVERIFY(caption->text().endsWith(
            "\nYour desktop does not let Nuvrel type: the answer stays on the clipboard"));
        fake->keys.refusal.clear();
        Q_EMIT delegate->switchSettingChanged();
        QVERIFY(!caption->text().contains("\n"));
    }

    void keyWritesWaitForAPause() {
        delegate->timing.apiKeyWriteDelay = 0.05;
        SettingsView* view = show();
        QVERIFY(view);
        auto* field = find<QLineEdit>(view, "apiKeyField");
        field->setFocus();
        // Twelve keystrokes, which must end in one write once the delay has passed.
        QTest::keyClicks(field, "sk-abcdef123");
        QCOMPARE(fake->credentials.writes, 0); // none per keystroke
        QTRY_COMPARE(fake->credentials.secret.value_or(""), QString("sk-abcdef123"));
        QCOMPARE(fake->credentials.writes, 1);

        // Clearing the field removes the key at once.
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QVERIFY(!fake->credentials.secret);
        // Removing the key counts as a write too, so the counter goes from 1 to 2, here without
        // waiting for a pause.
        QCOMPARE(fake->credentials.writes, 2);
        // Gives a write still scheduled from the typing the time to happen; it would raise the
        // counter to 3 or bring the removed key back.
        QTest::qWait(100);
        QCOMPARE(fake->credentials.writes, 2);
        QFile file(fake->preferencesPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The key belongs in the keyring only. Searching for its first letters also catches a part
        // of it that was stored while typing.
        QVERIFY(!file.readAll().contains("sk-abc"));
    }

    void pendingKeyIsStoredBeforeAnyRead() {
        delegate->timing.apiKeyWriteDelay = 1000; // never by itself in this test
        SettingsView* view = show();
        QVERIFY(view);
        auto* field = find<QLineEdit>(view, "apiKeyField");
        QTest::keyClicks(field, "sk-pending");
        QVERIFY(!fake->credentials.secret);
        // A processing run's snapshot reads the key: it is the typed one.
        QCOMPARE(delegate->makeProcessingSettings().apiKey, QString("sk-pending"));
        // Making the snapshot has also stored the pending text, without waiting for the delay.
        QCOMPARE(fake->credentials.secret.value_or(""), QString("sk-pending"));

        // Typed at the end of the text still in the field, which makes "sk-pending-more" and
        // leaves a key pending again. Closing the window is the second way to get it stored before
        // the delay runs out.
        QTest::keyClicks(field, "-more");
        QVERIFY(view->hasPendingApiKey());
        view->close();
        QCOMPARE(fake->credentials.secret.value_or(""), QString("sk-pending-more"));
        QTRY_COMPARE(windowCount(), 0);
    }

    // A run reads the key typed so far, saved first; only a run with text
    // saves it, since saving may bring up the keyring's prompt. When the
    // clipboard's owner offers text, before the text comes over.
    void aKeyBeingTypedIsSavedByARunWithText_data() {
        QTest::addColumn<bool>("hasText");
        QTest::addColumn<bool>("offered");
        // How many times the clipboard's text was read before the key was asked for. With 0 the
        // owner's offer was enough to go on; with 1 the text had to be fetched first to find out
        // that there is some.
        QTest::addColumn<int>("textReadsFirst"); // -1: not saved
        QTest::newRow("text offered") << true << true << 0;
        QTest::newRow("text not offered") << true << false << 1;
        QTest::newRow("no text") << false << false << -1;
    }
    void aKeyBeingTypedIsSavedByARunWithText() {
        QFETCH(bool, hasText);
        QFETCH(bool, offered);
        QFETCH(int, textReadsFirst);
        delegate->timing.apiKeyWriteDelay = 1000; // never by itself in this test
        SettingsView* view = show();
        QVERIFY(view);
        QTest::keyClicks(find<QLineEdit>(view, "apiKeyField"), "sk-pending");
        QVERIFY(view->hasPendingApiKey());
        if (hasText)
            fake->pasteboard.copyFromElsewhere(QStringLiteral("text"));
        else
            fake->pasteboard.copyFromElsewhere(std::nullopt);
        fake->pasteboard.offersText = offered;
        // Nothing is sent: the key's read never answers.
        fake->credentials.holdReads = true;
        // Only reads made by the run itself count, so the number so far is subtracted in the
        // callback.
        const int textReadsBefore = fake->pasteboard.stringReads;
        const int writesBefore = fake->credentials.writes;
        // Stays at -1 unless the callback runs, which is how the row without text proves that the
        // key was never asked for.
        int textReadsWhenAsked = -1;
        std::optional<QString> storedWhenAsked;
        // Notes the state at the very moment the key is asked for. Looking after the run could not
        // tell whether the typed key was saved before that or after it.
        fake->credentials.onReadAsync = [&] {
            textReadsWhenAsked = fake->pasteboard.stringReads - textReadsBefore;
            storedWhenAsked = fake->credentials.secret;
        };

        delegate->processClipboardText();

        QCOMPARE(textReadsWhenAsked, textReadsFirst);
        QCOMPARE(fake->credentials.quietReads, 0);
        if (hasText) {
            QCOMPARE(storedWhenAsked, std::optional<QString>("sk-pending"));
            QVERIFY(!view->hasPendingApiKey());
            // The key's read is held back, so the run would never finish by itself and has to be
            // ended here.
            delegate->cancelRequest();
        } else {
            // Without text the run stops before it touches the keyring: nothing is written, and
            // the typed key goes on waiting in the field.
            QCOMPARE(fake->credentials.writes, writesBefore);
            QVERIFY(view->hasPendingApiKey());
        }
        // The callback refers to locals of this test, so it must not outlive them.
        fake->credentials.onReadAsync = nullptr;
        view->close();
        QTRY_COMPARE(windowCount(), 0);
    }

    void refusedKeyIsReportedUnderTheField() {
        // Makes the fake keyring refuse, so the delayed write fails and the reason has to appear
        // under the field.
        fake->credentials.available = false;
        delegate->timing.apiKeyWriteDelay = 0.02;
        SettingsView* view = show();
        QVERIFY(view);
        auto* field = find<QLineEdit>(view, "apiKeyField");
        auto* status = find<QLabel>(view, "apiKeyStatus");
        QVERIFY(!status->isVisible());
        QTest::keyClicks(field, "sk-refused");
        QTRY_VERIFY(status->isVisible());
        QVERIFY2(status->text().contains("not saved"), qPrintable(status->text()));
        QVERIFY(status->text().contains("no keyring"));
        // The message may name the reason but must not repeat the key, which the field itself
        // hides.
        QVERIFY(!status->text().contains("sk-refused"));

        // Closing with a refused key still waiting keeps the window open once.
        QTest::keyClicks(field, "2");
        view->close();
        QVERIFY(view->isVisible());
        QVERIFY(status->isVisible());
        // The second attempt goes through although the key is still not stored; otherwise the
        // window could never be closed while there is no keyring.
        view->close();
        QTRY_COMPARE(windowCount(), 0);
        QFile file(fake->preferencesPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // A refused key must not end up in the preferences file as a substitute for the keyring.
        QVERIFY(!file.readAll().contains("sk-refused"));
    }

    void oneWindowFilledOnEachShowing() {
        SettingsView* first = show();
        QVERIFY(first);
        // Asking for the window while it is open brings back the same one, so its pointer does not
        // change and the count stays at 1.
        delegate->showSettingsWindow();
        QCOMPARE(windowCount(), 1);
        QCOMPARE(openWindow(), first);

        // Changes made elsewhere reach the text fields on the next showing.
        delegate->setCustomModel("changed-elsewhere");
        // The open window keeps its old text: unlike the switches, the text fields do not follow a
        // change made elsewhere.
        QCOMPARE(find<QLineEdit>(first, "customModelField")->text(), QString());
        first->close();
        // Waits until the first window is really gone, so that show() below cannot find it again.
        // From here on the pointer to it must not be used.
        QTRY_COMPARE(windowCount(), 0);
        SettingsView* second = show();
        QVERIFY(second);
        QCOMPARE(find<QLineEdit>(second, "customModelField")->text(), QString("changed-elsewhere"));
    }

    void recordersAreBoundToTheirNames() {
        SettingsView* view = show();
        QVERIFY(view);
        // The object name is "recorder_" plus the shortcut's name. The name inside the recorder
        // has to agree, or it would record keys for another shortcut.
        auto* process = find<ShortcutRecorder>(view, "recorder_processText");
        auto* toggle = find<ShortcutRecorder>(view, "recorder_toggleMonitoring");
        QCOMPARE(process->shortcutName(), QString("processText"));
        QCOMPARE(toggle->shortcutName(), QString("toggleMonitoring"));
        // Recording stores at once: the shortcut fires its handler.
        int toggles = 0;
        // Registered before any key is recorded, to show that a shortcut set later reaches a
        // handler that is already there.
        fake->shortcuts.addKeyUpHandler("toggleMonitoring", [&] { ++toggles; });
        toggle->startRecording();
        // The recorder takes its keys through an inner QKeySequenceEdit, so the keys are sent to
        // that and not to the recorder itself.
        auto* edit = toggle->findChild<QKeySequenceEdit*>();
        QVERIFY(edit);
        QTest::keyClick(edit, Qt::Key_M, Qt::ControlModifier | Qt::AltModifier);
        QCOMPARE(fake->shortcuts.shortcut("toggleMonitoring").value_or(QKeySequence()),
                 QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_M));
        // The handler waits for the key to come up, so letting go of the shortcut is what runs it,
        // and exactly once.
        fake->shortcuts.release("toggleMonitoring");
        QCOMPARE(toggles, 1);
    }
};

QTEST_MAIN(TestSettingsView)
#include "test_settings_view.moc"
