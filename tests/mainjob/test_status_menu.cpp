/*
 * Builds the status menu from the delegate's settings, chooses items in it as a user would, and
 * checks what is stored, rebuilt, shown or announced. The fake status item keeps the latest menu
 * and counts how often one was set, which tells a rebuild from a menu left alone. Choosing a
 * provider or language stores the value at once and queues the rebuild and the notification,
 * whereas the notification switches rebuild before they return. Tests therefore check some results
 * straight away, and let the event loop run before they check the others or claim that nothing
 * more happened.
 */
#include "core/log.h"
#include "fakes/delegate_test.h"
#include "fakes/menu_lookup.h"

#include <QSettings>
#include <QtTest>

namespace {

// The stored value as another reader of the preferences file sees it.
QVariant storedValue(FakeDesktop& fake, const QString& key) {
    // A new QSettings for each call, apart from the delegate's own object. A key that was not
    // stored gives an invalid QVariant, which aChoiceWithoutValueDoesNothing relies on.
    QSettings file(fake.preferencesPath(), QSettings::IniFormat);
    return file.value(key);
}

} // namespace

// init() builds no menu, so each test calls setupMenu() once its settings are in place, and
// menuSets is 1 after that first build.
class TestStatusMenu : public DelegateTest {
    Q_OBJECT

private Q_SLOTS:
    void init() {
        QVERIFY(makeDelegate());
        installStatusItem();
        // The language items are made from this list. A test that needs particular languages
        // assigns its own list afterwards.
        delegate->loadLanguagePreferences();
        captureLog();
    }
    // Also runs after theMenuDoesNotKeepTheDelegate, where the delegate is already gone.
    void cleanup() { dropDelegate(); }

    // Compares the whole menu as lines of text: two spaces of indent for each level, [x] for a
    // checked item, the shortcut in brackets, the action after the arrow and the value it carries
    // after "=". An added, moved or renamed item therefore shows as a difference here.
    void buildsFromTheCurrentSettings() {
        delegate->setSelectedProviderRaw(QStringLiteral("Anthropic"));
        delegate->setSelectedLanguageRaw(QStringLiteral("French"));
        delegate->setShowNotifications(false);
        delegate->setPlayNotificationSounds(true);
        // English stands first in the list, yet the favourite French has to appear above it in a
        // group of its own.
        delegate->languagePreferences = {LanguagePreference::make(Language::english),
                                         LanguagePreference::make(Language::french)};
        delegate->languagePreferences[1].isFavorite = true;
        const Prompt first = Prompt::make(QStringLiteral("Shorten"), QStringLiteral("Shorten it."));
        const Prompt second = Prompt::make(QStringLiteral("Formal"), QStringLiteral("Be formal."));
        delegate->prompts = {first, second};
        // The second prompt is selected, so the check mark must follow the stored id and not the
        // first place in the list.
        delegate->setSelectedPromptId(second.idText());
        // Shortcuts are found by name: "processText" for the process item, "language_" with the
        // language in lower case, and "prompt_" with the prompt's id.
        fake->shortcuts.recorded.insert(QStringLiteral("processText"), QKeySequence("Ctrl+Alt+P"));
        fake->shortcuts.recorded.insert(QStringLiteral("language_french"),
                                        QKeySequence("Ctrl+Alt+3"));
        // Only favourites show their shortcut.
        fake->shortcuts.recorded.insert(QStringLiteral("language_english"),
                                        QKeySequence("Ctrl+Alt+1"));
        // A prompt's own shortcut shows beside its name.
        fake->shortcuts.recorded.insert("prompt_" + first.idText(), QKeySequence("Ctrl+Alt+8"));

        delegate->setupMenu();

        // The setters above have built no menu; this one comes from setupMenu() and is set before
        // that returns.
        QCOMPARE(fake->statusItem.menuSets, 1);
        // English has no shortcut in its line although one is recorded, and the prompt without a
        // shortcut shows its bare name, not "(Not Set)".
        const QStringList expected{
            "[ ] Process Clipboard (Ctrl+Alt+P) -> processClipboardText",
            "[ ] Restore Previous Clipboard -> restorePreviousClipboard (disabled)",
            "[ ] Settings",
            "  [ ] LLM Provider",
            "    [ ] OpenAI -> selectProvider: =OpenAI",
            "    [x] Anthropic -> selectProvider: =Anthropic",
            "  [ ] Target Language",
            "    [ ] Manage Languages... -> manageLanguagePreferences",
            "    ---",
            "    [x] \u2B50 French (Ctrl+Alt+3) -> selectLanguage: =French",
            "    ---",
            "    [ ] English -> selectLanguage: =English",
            "  [ ] Set Custom Model -> setCustomModel",
            "  [ ] Set API Key -> setAPIKey",
            "  [ ] Set API Endpoint... -> setAPIEndpoint",
            "  [ ] Processing Prompts",
            "    [ ] Create New Prompt -> createPrompt",
            "    [ ] Edit Selected Prompt -> editSelectedPrompt",
            "    [ ] Delete Selected Prompt -> deleteSelectedPrompt",
            "    ---",
            "    [ ] Shorten (Ctrl+Alt+8) -> selectPrompt: =" + first.idText(),
            "    [x] Formal -> selectPrompt: =" + second.idText(),
            "  [ ] Review Answers -> toggleReviewAnswers",
            "  ---",
            "  [ ] Replace the Selection -> toggleReplaceSelection",
            "  [ ] Start at Login -> toggleStartAtLogin",
            "[ ] Notification Settings",
            "  [ ] Show Notifications -> toggleShowNotifications",
            "  [x] Play Notification Sounds -> toggleNotificationSounds",
            "[ ] Set Keyboard Shortcuts -> setShortcuts",
            "---",
            "[ ] About Nuvrel -> showAbout",
            "[ ] Quit -> terminate: key:q",
        };
        QCOMPARE(menuLines(fake->statusItem.menu()), expected);
        // Building a menu from changed settings tells the user nothing; notifications belong to
        // choosing an item.
        QVERIFY(fake->notifications.requests.isEmpty());
    }

    void aShortcutRecordedLaterShowsAtTheNextBuild() {
        delegate->setupMenu();
        QCOMPARE(fake->statusItem.menu().items.front().title, "Process Clipboard (Not Set)");
        fake->shortcuts.recorded.insert(QStringLiteral("processText"),
                                        QKeySequence("Ctrl+Shift+E"));
        // Recording a shortcut does not touch the menu already built: its title was made at build
        // time and stays until setupMenu() runs again.
        QCOMPARE(fake->statusItem.menu().items.front().title, "Process Clipboard (Not Set)");
        delegate->setupMenu();
        QCOMPARE(fake->statusItem.menu().items.front().title, "Process Clipboard (Ctrl+Shift+E)");
    }

    void choosingAValue_data() {
        // A row holds the item to choose, the settings key it writes, the value expected there and
        // the two texts of the notification.
        QTest::addColumn<QString>("itemTitle");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("notificationTitle");
        QTest::addColumn<QString>("notificationBody");
        QTest::newRow("provider") << "Anthropic"
                                  << "selectedProvider"
                                  << "Anthropic"
                                  << "LLM Provider Changed"
                                  << "Now using Anthropic";
        QTest::newRow("language") << "Japanese"
                                  << "selectedLanguage"
                                  << "Japanese"
                                  << "Language Changed"
                                  << "Now using language: Japanese";
    }
    void choosingAValue() {
        QFETCH(QString, itemTitle);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, notificationTitle);
        QFETCH(QString, notificationBody);
        delegate->setupMenu();
        // The item must start unchecked, or finding it checked after the choice would prove
        // nothing.
        QCOMPARE(itemState(fake->statusItem.menu(), itemTitle), 0);

        QVERIFY(fake->statusItem.choose(itemTitle));
        // Stored before the action returns; menu and notification come after.
        QCOMPARE(storedValue(*fake, key).toString(), value);
        // Still the one build from setupMenu(): the second is waiting in the event loop, which has
        // not run since the choice.
        QCOMPARE(fake->statusItem.menuSets, 1);
        QVERIFY(fake->notifications.requests.isEmpty());

        // Waiting here lets the event loop run, and with it the queued rebuild that takes the
        // count from 1 to 2.
        QTRY_COMPARE(fake->statusItem.menuSets, 2);
        QCOMPARE(itemState(fake->statusItem.menu(), itemTitle), 1);
        QTRY_COMPARE(fake->notifications.requests.size(), 1);
        QCOMPARE(fake->notifications.requests[0].title, notificationTitle);
        QCOMPARE(fake->notifications.requests[0].body, notificationBody);
        // Runs whatever is still queued, so that a second rebuild or a repeated notification would
        // be counted by the checks below.
        flushMainQueue();
        QCOMPARE(fake->statusItem.menuSets, 2);
        QCOMPARE(fake->notifications.requests.size(), 1);
    }

    void aValueIsStoredUnchecked() {
        // A value outside the known names is stored as given; no item is checked.
        MenuItem sender;
        // Made by hand and passed straight to performAction(), since no item in the menu carries
        // this value.
        sender.action = MenuAction::selectProvider;
        sender.representedObject = QStringLiteral("Mistral");
        delegate->setupMenu();
        delegate->performAction(sender);
        QCOMPARE(storedValue(*fake, "selectedProvider").toString(), "Mistral");
        // The unknown value goes the same way as a known one, with a rebuild and a notification
        // that names it as given.
        QTRY_COMPARE(fake->statusItem.menuSets, 2);
        QCOMPARE(itemState(fake->statusItem.menu(), "OpenAI"), 0);
        QCOMPARE(itemState(fake->statusItem.menu(), "Anthropic"), 0);
        QTRY_COMPARE(fake->notifications.requests.size(), 1);
        QCOMPARE(fake->notifications.requests[0].body, "Now using Mistral");
    }

    void aChoiceWithoutValueDoesNothing_data() {
        QTest::addColumn<MenuAction>("action");
        QTest::addColumn<QString>("key");
        QTest::newRow("provider") << MenuAction::selectProvider << "selectedProvider";
        QTest::newRow("language") << MenuAction::selectLanguage << "selectedLanguage";
    }
    void aChoiceWithoutValueDoesNothing() {
        QFETCH(MenuAction, action);
        QFETCH(QString, key);
        delegate->setupMenu();
        // representedObject is left unset, as the missing value. The action must then return
        // without storing, rebuilding or notifying.
        MenuItem sender;
        sender.action = action;
        delegate->performAction(sender);
        // An accepted choice would rebuild and notify later, so without this the checks below
        // could pass too early.
        flushMainQueue();
        QVERIFY(!storedValue(*fake, key).isValid());
        QCOMPARE(fake->statusItem.menuSets, 1);
        QVERIFY(fake->notifications.requests.isEmpty());
    }

    void switches_data() {
        QTest::addColumn<QString>("itemTitle");
        QTest::addColumn<QString>("key");
        QTest::newRow("notifications") << "Show Notifications"
                                       << "showNotifications";
        QTest::newRow("sounds") << "Play Notification Sounds"
                                << "playNotificationSounds";
    }
    // Goes from on to off and back, so that a switch which could only be turned off would fail.
    // The menu count goes 1, 2, 3, one rebuild for each choice.
    void switches() {
        QFETCH(QString, itemTitle);
        QFETCH(QString, key);
        delegate->setupMenu();
        // Nothing has been stored by the test yet, so both switches are on by default.
        QCOMPARE(itemState(fake->statusItem.menu(), itemTitle), 1);

        QVERIFY(fake->statusItem.choose(itemTitle));
        // Rebuilt before the action returns.
        QCOMPARE(fake->statusItem.menuSets, 2);
        QCOMPARE(storedValue(*fake, key).toBool(), false);
        QCOMPARE(itemState(fake->statusItem.menu(), itemTitle), 0);

        // Chosen by title again, so the click goes to the item in the rebuilt menu.
        QVERIFY(fake->statusItem.choose(itemTitle));
        QCOMPARE(fake->statusItem.menuSets, 3);
        QCOMPARE(storedValue(*fake, key).toBool(), true);
        QCOMPARE(itemState(fake->statusItem.menu(), itemTitle), 1);

        // No notification may follow a switch, not even a queued one.
        flushMainQueue();
        QVERIFY(fake->notifications.requests.isEmpty());
        // The captured log must be empty too; if it is not, its lines become the failure message.
        QVERIFY2(log.isEmpty(), qPrintable(log.join('\n')));
    }

    void quitEndsTheApplication() {
        delegate->setupMenu();
        const MenuItem* quit = findItem(fake->statusItem.menu(), "Quit");
        QVERIFY(quit);
        QCOMPARE(quit->keyEquivalent, "q");
        QVERIFY(fake->statusItem.choose(QStringLiteral("Quit")));
        // The fake application counts the request to terminate, so the test process itself goes
        // on.
        QCOMPARE(fake->application.terminations, 1);
    }

    void theProcessItemStartsARun() {
        delegate->setPlayNotificationSounds(false);
        delegate->setupMenu();
        // With no text on the clipboard the run ends at its first check, so this test needs no
        // service to show that the item starts one.
        fake->pasteboard.text.reset();
        QVERIFY(fake->statusItem.choose(QStringLiteral("Process Clipboard (Not Set)")));
        // Checked without waiting: the error is reported before choose() returns.
        QCOMPARE(fake->notifications.titles(), QStringList{"Error"});
        QCOMPARE(fake->notifications.requests[0].body, "Clipboard does not contain text");
    }

    void dialogItemsOpenTheirDialogs_data() {
        QTest::addColumn<QString>("itemTitle");
        QTest::newRow("languages") << "Manage Languages...";
        QTest::newRow("custom model") << "Set Custom Model";
        QTest::newRow("API key") << "Set API Key";
        QTest::newRow("create prompt") << "Create New Prompt";
        QTest::newRow("edit prompt") << "Edit Selected Prompt";
        QTest::newRow("delete prompt") << "Delete Selected Prompt";
        QTest::newRow("shortcuts") << "Set Keyboard Shortcuts";
        QTest::newRow("about") << "About Nuvrel";
    }
    void dialogItemsOpenTheirDialogs() {
        QFETCH(QString, itemTitle);
        const Prompt prompt =
            Prompt::make(QStringLiteral("Shorten"), QStringLiteral("Shorten it."));
        delegate->prompts = {prompt};
        // The edit and delete items act on the selected prompt, so one has to exist and be
        // selected.
        delegate->setSelectedPromptId(prompt.idText());
        delegate->setupMenu();
        // Leave every dialog by its last button (its "Cancel" where it has one).
        fake->alerts.answer = [](ModalAlert& alert) {
            // Return codes count up from the first button: with two buttons this gives
            // firstButtonReturn + 1, the second, and with a single button firstButtonReturn
            // itself.
            return ModalAlert::firstButtonReturn + int(alert.buttonTitles().size()) - 1;
        };
        QVERIFY(fake->statusItem.choose(itemTitle));
        // Asks just that some alert was shown; what the dialogs contain is not compared here.
        QVERIFY(!fake->alerts.shown.isEmpty());
    }

    void choosingAPromptSelectsIt() {
        const Prompt first = Prompt::make(QStringLiteral("Shorten"), QStringLiteral("Shorten it."));
        const Prompt second = Prompt::make(QStringLiteral("Formal"), QStringLiteral("Be formal."));
        delegate->prompts = {first, second};
        // The first prompt is selected beforehand, so the stored id has to change when the second
        // is chosen.
        delegate->setSelectedPromptId(first.idText());
        delegate->setupMenu();
        QVERIFY(fake->statusItem.choose(QStringLiteral("Formal")));
        // The id is stored and not the title shown in the menu.
        QCOMPARE(storedValue(*fake, "selectedPromptId").toString(), second.idText());
    }

    // The fake status item still holds the menu after the delegate is gone. Its handler must
    // neither keep the delegate alive nor use it once destroyed.
    void theMenuDoesNotKeepTheDelegate() {
        delegate->setupMenu();
        delegate.reset();
        // The item can still be found and chosen, so this returns true, but with no delegate to
        // act on it the count stays 0, against 1 in quitEndsTheApplication.
        QVERIFY(fake->statusItem.choose(QStringLiteral("Quit")));
        QCOMPARE(fake->application.terminations, 0);
    }
};

QTEST_MAIN(TestStatusMenu)
#include "test_status_menu.moc"
