/*
 * Feeds hand-made StatusMenuState values to buildStatusMenu() and compares the tree that comes
 * back with literal text. A case starts from baseState(), changes the few fields it is about,
 * builds the menu, and then reads the whole tree, one submenu or a single item's fields. Qt Test
 * calls a slot once per row of the slot with the same name plus _data, so the rows hold the inputs
 * and the expected lines while the slot holds the steps. The last two slots leave the menu and
 * check the two text helpers that shape log lines. Cases share no state, because the state and the
 * menu are locals.
 */
#include "core/menu_builder.h"
#include "core/run_texts.h"
#include "core/types.h"
#include "fakes/menu_lookup.h"

#include <QtTest>

using namespace nuvrel;

namespace {

// The result follows the order of Language::allCases(), whatever order the favourites come in:
// passing German and then Spanish still lists Spanish first. A favourite changes a flag here, not
// a position; moving favourites to the top is left to the menu builder.
QList<LanguagePreference> allLanguages(const QList<Language>& favourites = {}) {
    QList<LanguagePreference> list;
    for (Language language : Language::allCases()) {
        LanguagePreference preference = LanguagePreference::make(language);
        preference.isFavorite = favourites.contains(language);
        list << preference;
    }
    return list;
}

// The parsed id is dereferenced without a check, so idText must be a well-formed id. The prompt's
// text is derived from its name, which leaves the id as the one difference between two prompts of
// the same name.
Prompt promptWithId(const QString& idText, const QString& name) {
    return Prompt{*parseIdText(idText), name, QStringLiteral("text of ") + name};
}

// idA has digits alone, so letter case cannot matter to it. idB has letters, which is what lets
// the lower-case row of promptSubmenu_data() produce a different string.
const QString idA = QStringLiteral("11111111-2222-3333-4444-555555555555");
const QString idB = QStringLiteral("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");

// A state with one provider, one language and one prompt selected. Fields not set here keep the
// struct's defaults, and wholeTree() counts on those: no shortcut text, no request running,
// nothing to restore, and the review, replace and login switches off.
StatusMenuState baseState() {
    StatusMenuState s;
    s.selectedProviderRaw = QStringLiteral("OpenAI");
    s.languagePreferences = allLanguages();
    s.selectedLanguageRaw = QStringLiteral("English");
    // The one prompt's id is also the selected id, so the menu shows it with a checkmark.
    s.prompts = {promptWithId(idA, QStringLiteral("Default Improve"))};
    s.selectedPromptId = idA;
    s.showNotifications = true;
    s.playNotificationSounds = false;
    return s;
}

// Renders the submenu reached by following the titles in path. A wrong path gives a marker line
// instead of a null dereference, so the comparison fails with a readable difference.
QStringList lines(const Menu& menu, const QStringList& path) {
    const Menu* sub = submenuAt(menu, path);
    return sub ? menuLines(*sub) : QStringList{QStringLiteral("<no such submenu>")};
}

} // namespace

class TestMenuModel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Pins the complete tree for the base state: titles, nesting, order, checkmarks, actions and
    // payloads. The comparison is of whole lists, so an added, dropped or moved item fails here
    // even when the narrower cases still pass.
    void wholeTree() {
        const Menu menu = buildStatusMenu(baseState());
        // In the rendered form two blanks of indent stand for one level, [x] for a checked item
        // and --- for a separator. The action follows the arrow, and the value handed to it
        // follows ": =". A submenu's own line has no action.
        const QStringList expected{
            "[ ] Process Clipboard (Not Set) -> processClipboardText",
            "[ ] Restore Previous Clipboard -> restorePreviousClipboard (disabled)",
            "[ ] Settings",
            "  [ ] LLM Provider",
            "    [x] OpenAI -> selectProvider: =OpenAI",
            "    [ ] Anthropic -> selectProvider: =Anthropic",
            "  [ ] Target Language",
            "    [ ] Manage Languages... -> manageLanguagePreferences",
            "    ---",
            "    [x] English -> selectLanguage: =English",
            "    [ ] Spanish -> selectLanguage: =Spanish",
            "    [ ] French -> selectLanguage: =French",
            "    [ ] German -> selectLanguage: =German",
            "    [ ] Italian -> selectLanguage: =Italian",
            "    [ ] Japanese -> selectLanguage: =Japanese",
            "    [ ] Chinese -> selectLanguage: =Chinese",
            "    [ ] Portuguese -> selectLanguage: =Portuguese",
            "    [ ] Russian -> selectLanguage: =Russian",
            "    [ ] Korean -> selectLanguage: =Korean",
            "  [ ] Set Custom Model -> setCustomModel",
            "  [ ] Set API Key -> setAPIKey",
            "  [ ] Set API Endpoint... -> setAPIEndpoint",
            "  [ ] Processing Prompts",
            "    [ ] Create New Prompt -> createPrompt",
            "    [ ] Edit Selected Prompt -> editSelectedPrompt",
            "    [ ] Delete Selected Prompt -> deleteSelectedPrompt",
            "    ---",
            "    [x] Default Improve -> selectPrompt: =" + idA,
            "  [ ] Review Answers -> toggleReviewAnswers",
            "  ---",
            "  [ ] Replace the Selection -> toggleReplaceSelection",
            "  [ ] Start at Login -> toggleStartAtLogin",
            "[ ] Notification Settings",
            "  [x] Show Notifications -> toggleShowNotifications",
            "  [ ] Play Notification Sounds -> toggleNotificationSounds",
            "[ ] Set Keyboard Shortcuts -> setShortcuts",
            "---",
            "[ ] About Nuvrel -> showAbout",
            "[ ] Quit -> terminate: key:q",
        };
        QCOMPARE(menuLines(menu), expected);
    }

    void processItemTitle_data() {
        QTest::addColumn<bool>("recorded");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title");
        // The text column is not read when recorded is false; it is there because a row must fill
        // every column.
        QTest::newRow("no shortcut") << false << ""
                                     << "Process Clipboard (Not Set)";
        QTest::newRow("recorded") << true << "Ctrl+Alt+P"
                                  << "Process Clipboard (Ctrl+Alt+P)";
    }
    void processItemTitle() {
        QFETCH(bool, recorded);
        QFETCH(QString, text);
        QFETCH(QString, title);
        StatusMenuState s = baseState();
        // Without a recorded shortcut the field is left untouched rather than set to an empty
        // text, so the first row covers the unset state.
        if (recorded)
            s.processShortcutText = text;
        QCOMPARE(buildStatusMenu(s).items.front().title, title);
    }

    // Crosses a running request with a held clipboard text. Running changes the first title and
    // adds the cancel item; a held text changes nothing but whether the restore item is enabled.
    // The process title keeps its action even while it reads "Processing...".
    void runAndRestoreItems_data() {
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("canRestore");
        QTest::addColumn<QStringList>("top");
        const QString process = "[ ] Process Clipboard (Ctrl+Alt+P) -> processClipboardText";
        const QString processing = "[ ] Processing... -> processClipboardText";
        const QString cancel = "[ ] Cancel Request -> cancelRequest";
        const QString restore = "[ ] Restore Previous Clipboard -> restorePreviousClipboard";
        // The expected lists end with Settings, so an extra item slipped in between the clipboard
        // items and Settings would be noticed.
        QTest::newRow("idle, nothing held")
            << false << false << QStringList{process, restore + " (disabled)", "[ ] Settings"};
        QTest::newRow("idle, text held")
            << false << true << QStringList{process, restore, "[ ] Settings"};
        QTest::newRow("running, nothing held")
            << true << false
            << QStringList{processing, cancel, restore + " (disabled)", "[ ] Settings"};
        QTest::newRow("running, text held")
            << true << true << QStringList{processing, cancel, restore, "[ ] Settings"};
    }
    void runAndRestoreItems() {
        QFETCH(bool, running);
        QFETCH(bool, canRestore);
        QFETCH(QStringList, top);
        StatusMenuState s = baseState();
        s.processShortcutText = QStringLiteral("Ctrl+Alt+P");
        s.requestRunning = running;
        s.canRestoreClipboard = canRestore;
        QStringList topLines;
        // Nested lines start with the indent's blank, so dropping those leaves the top level in
        // its order.
        for (const QString& line : menuLines(buildStatusMenu(s)))
            if (!line.startsWith(' '))
                topLines << line;
        // Compares just the beginning: three lines when idle, four when a request runs. What
        // follows Settings is covered by wholeTree().
        QCOMPARE(topLines.mid(0, top.size()), top);
    }

    // The layout under test: the manage item, a separator, the favourites with a star, a second
    // separator if there are favourites, then the others. Inside both groups the order is that of
    // the preference list.
    void languageSubmenu_data() {
        QTest::addColumn<QList<LanguagePreference>>("preferences");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QStringList>("expected");

        // German is passed first but Spanish comes out first, since allLanguages() keeps its own
        // order. Spanish has a recorded shortcut and shows it; German has none, so its title ends
        // after the name.
        QTest::newRow("two favourites, eight others")
            << allLanguages({Language::german, Language::spanish}) << "German"
            << QStringList{"[ ] Manage Languages... -> manageLanguagePreferences",
                           "---",
                           "[ ] \u2B50 Spanish (Ctrl+2) -> selectLanguage: =Spanish",
                           "[x] \u2B50 German -> selectLanguage: =German",
                           "---",
                           "[ ] English -> selectLanguage: =English",
                           "[ ] French -> selectLanguage: =French",
                           "[ ] Italian -> selectLanguage: =Italian",
                           "[ ] Japanese -> selectLanguage: =Japanese",
                           "[ ] Chinese -> selectLanguage: =Chinese",
                           "[ ] Portuguese -> selectLanguage: =Portuguese",
                           "[ ] Russian -> selectLanguage: =Russian",
                           "[ ] Korean -> selectLanguage: =Korean"};

        // A non-favourite never shows its shortcut, even when one is recorded.
        QList<LanguagePreference> two;
        // French stands before English, the reverse of the usual order, which shows that the menu
        // follows the list it is given. French also has Ctrl+3 recorded by languageSubmenu() and
        // must not show it.
        two << LanguagePreference::make(Language::french)
            << LanguagePreference::make(Language::english);
        QTest::newRow("no favourite: one separator")
            << two << "French"
            << QStringList{"[ ] Manage Languages... -> manageLanguagePreferences", "---",
                           "[x] French -> selectLanguage: =French",
                           "[ ] English -> selectLanguage: =English"};

        // The separator after the manage item stays even when no language follows it, and a
        // selected name without an entry adds nothing.
        QTest::newRow("empty list")
            << QList<LanguagePreference>{} << "English"
            << QStringList{"[ ] Manage Languages... -> manageLanguagePreferences", "---"};

        // The stored name differs from "English" in its first letter's case, and the match is
        // exact, so no entry is checked. Korean alone in the favourites still gets its own group.
        QTest::newRow("stale selection: no checkmark")
            << allLanguages({Language::korean}) << "english"
            << QStringList{"[ ] Manage Languages... -> manageLanguagePreferences",
                           "---",
                           "[ ] \u2B50 Korean -> selectLanguage: =Korean",
                           "---",
                           "[ ] English -> selectLanguage: =English",
                           "[ ] Spanish -> selectLanguage: =Spanish",
                           "[ ] French -> selectLanguage: =French",
                           "[ ] German -> selectLanguage: =German",
                           "[ ] Italian -> selectLanguage: =Italian",
                           "[ ] Japanese -> selectLanguage: =Japanese",
                           "[ ] Chinese -> selectLanguage: =Chinese",
                           "[ ] Portuguese -> selectLanguage: =Portuguese",
                           "[ ] Russian -> selectLanguage: =Russian"};
    }
    void languageSubmenu() {
        QFETCH(QList<LanguagePreference>, preferences);
        QFETCH(QString, selected);
        QFETCH(QStringList, expected);
        StatusMenuState s = baseState();
        s.languagePreferences = preferences;
        s.selectedLanguageRaw = selected;
        // Both shortcuts are recorded in every row, keyed by the language's raw name, so whether
        // one shows depends on the favourite flag alone.
        s.languageShortcutTexts.insert(QStringLiteral("Spanish"), QStringLiteral("Ctrl+2"));
        s.languageShortcutTexts.insert(QStringLiteral("French"), QStringLiteral("Ctrl+3"));
        QCOMPARE(lines(buildStatusMenu(s), {"Settings", "Target Language"}), expected);
    }

    void favouriteTitleUsesTheStarCharacter() {
        const QString title = favouriteLanguageTitle(QStringLiteral("French"), std::nullopt);
        QCOMPARE(title.at(0).unicode(), char16_t(0x2B50));
        QCOMPARE(title.at(1), QChar(u' '));
        // The star is a single UTF-16 unit, so the size is star, blank and the six letters of
        // French: 8. Without a shortcut text no bracketed part is added.
        QCOMPARE(title.size(), 2 + 6);
    }

    // The three actions and the separator open the list in every row, even with no prompt to edit
    // or delete.
    void promptSubmenu_data() {
        QTest::addColumn<QList<Prompt>>("prompts");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QStringList>("expected");
        const QStringList actions{"[ ] Create New Prompt -> createPrompt",
                                  "[ ] Edit Selected Prompt -> editSelectedPrompt",
                                  "[ ] Delete Selected Prompt -> deleteSelectedPrompt", "---"};
        QTest::newRow("empty library") << QList<Prompt>{} << idA << actions;
        // Two prompts that look the same in the menu; the id in the payload is what tells them
        // apart, and it must decide both the checkmark and the choice.
        const QList<Prompt> twins{promptWithId(idA, "Same"), promptWithId(idB, "Same")};
        QTest::newRow("same names, checkmark by id")
            << twins << idB
            << actions + QStringList{"[ ] Same -> selectPrompt: =" + idA,
                                     "[x] Same -> selectPrompt: =" + idB};
        QTest::newRow("stale id") << twins << "99999999-2222-3333-4444-555555555555"
                                  << actions + QStringList{"[ ] Same -> selectPrompt: =" + idA,
                                                           "[ ] Same -> selectPrompt: =" + idB};
        // The comparison is exact: the id's other letter case names nothing.
        QTest::newRow("lower-case id")
            << twins << idB.toLower()
            << actions + QStringList{"[ ] Same -> selectPrompt: =" + idA,
                                     "[ ] Same -> selectPrompt: =" + idB};
    }
    // Replaces the base state's prompt as well as its selection, so the expected list names the
    // row's prompts alone.
    void promptSubmenu() {
        QFETCH(QList<Prompt>, prompts);
        QFETCH(QString, selected);
        QFETCH(QStringList, expected);
        StatusMenuState s = baseState();
        s.prompts = prompts;
        s.selectedPromptId = selected;
        QCOMPARE(lines(buildStatusMenu(s), {"Settings", "Processing Prompts"}), expected);
    }

    // The checkmark needs an exact match with the stored name. For "anthropic" neither provider is
    // checked, although a processing run with that stored value goes to OpenAI.
    void providerCheckmark_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("OpenAI") << "OpenAI"
                                << QStringList{"[x] OpenAI -> selectProvider: =OpenAI",
                                               "[ ] Anthropic -> selectProvider: =Anthropic"};
        QTest::newRow("Anthropic") << "Anthropic"
                                   << QStringList{"[ ] OpenAI -> selectProvider: =OpenAI",
                                                  "[x] Anthropic -> selectProvider: =Anthropic"};
        QTest::newRow("stale lower case")
            << "anthropic"
            << QStringList{"[ ] OpenAI -> selectProvider: =OpenAI",
                           "[ ] Anthropic -> selectProvider: =Anthropic"};
    }
    void providerCheckmark() {
        QFETCH(QString, stored);
        QFETCH(QStringList, expected);
        StatusMenuState s = baseState();
        s.selectedProviderRaw = stored;
        QCOMPARE(lines(buildStatusMenu(s), {"Settings", "LLM Provider"}), expected);
    }

    // All four combinations, so a switch that followed the other one's value would fail in a mixed
    // row.
    void switches_data() {
        QTest::addColumn<bool>("notifications");
        QTest::addColumn<bool>("sounds");
        QTest::newRow("both off") << false << false;
        QTest::newRow("notifications only") << true << false;
        QTest::newRow("sounds only") << false << true;
        QTest::newRow("both on") << true << true;
    }
    void switches() {
        QFETCH(bool, notifications);
        QFETCH(bool, sounds);
        StatusMenuState s = baseState();
        s.showNotifications = notifications;
        s.playNotificationSounds = sounds;
        // The menu is kept in a local because submenuAt() hands back a pointer into it; built as a
        // temporary it would be gone before the checks.
        const Menu menu = buildStatusMenu(s);
        const Menu* sub = submenuAt(menu, {"Notification Settings"});
        // A failed QVERIFY leaves the slot, so the lines below never use a null pointer, and the
        // size check guards the two indexes in the same way.
        QVERIFY(sub);
        QCOMPARE(sub->items.size(), size_t(2));
        QCOMPARE(sub->items[0].state, notifications);
        QCOMPARE(sub->items[1].state, sounds);
    }

    // An item that is off must still be marked checkable, or a display could not tell a switch
    // that is off from a plain command. Both values are therefore run.
    void startAtLoginIsCheckableEitherWay_data() {
        QTest::addColumn<bool>("on");
        QTest::newRow("off") << false;
        QTest::newRow("on") << true;
    }
    void startAtLoginIsCheckableEitherWay() {
        QFETCH(bool, on);
        StatusMenuState s = baseState();
        s.startAtLogin = on;
        const Menu menu = buildStatusMenu(s);
        const Menu* settings = submenuAt(menu, {"Settings"});
        QVERIFY(settings);
        // Reads the item by position: Start at Login has to stay the last entry of Settings.
        const MenuItem& last = settings->items.back();
        QCOMPARE(last.title, QString("Start at Login"));
        QCOMPARE(last.action, MenuAction::toggleStartAtLogin);
        QCOMPARE(last.state, on);
        QVERIFY(last.checkable);
    }

    void replaceSelectionIsCheckableEitherWay_data() {
        QTest::addColumn<bool>("on");
        QTest::newRow("off") << false;
        QTest::newRow("on") << true;
    }
    void replaceSelectionIsCheckableEitherWay() {
        QFETCH(bool, on);
        StatusMenuState s = baseState();
        s.replaceSelection = on;
        const Menu menu = buildStatusMenu(s);
        // The item sits inside Settings while the search starts at the top menu, so findItem() has
        // to go down into submenus.
        const MenuItem* item = findItem(menu, "Replace the Selection");
        QVERIFY(item);
        QCOMPARE(item->action, MenuAction::toggleReplaceSelection);
        QCOMPARE(item->state, on);
        QVERIFY(item->checkable);
    }

    // An excerpt is at most 30 characters as a reader counts them, followed by three dots whether
    // or not anything was cut.
    void userTextExcerpt_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("excerpt");
        QTest::newRow("short text still gets the dots") << "hi"
                                                        << "hi...";
        QTest::newRow("empty") << ""
                               << "...";
        const QString thirty = QString(30, u'a');
        QTest::newRow("exactly 30") << thirty << thirty + "...";
        QTest::newRow("cut at 30") << thirty + "bcd" << thirty + "...";
        // A family emoji is one character of eight UTF-16 units; it is never cut.
        const QString family = QStringLiteral("\U0001F469\u200D\U0001F469\u200D\U0001F467");
        // 29 letters and one emoji make 30 characters but 37 UTF-16 units. A cut by units would
        // split the emoji; here it stays whole and "tail" is dropped.
        QTest::newRow("cluster at the cut")
            << QString(29, u'x') + family + "tail" << QString(29, u'x') + family + "...";
        // Thirty letters with a combining accent are 60 units and still 30 characters, so just the
        // z goes.
        QTest::newRow("combining marks")
            << QString(30, u'e').replace(u'e', QStringLiteral("e\u0301")) + "z"
            << QString(30, u'e').replace(u'e', QStringLiteral("e\u0301")) + "...";
        // One event, one log line.
        QTest::newRow("line feeds shown as a sign") << "a\nb"
                                                    << "a\u23CEb...";
    }
    void userTextExcerpt() {
        QFETCH(QString, text);
        QFETCH(QString, excerpt);
        // The namespace is spelled out because the slot has the same name and would hide the
        // function.
        QCOMPARE(nuvrel::userTextExcerpt(text), excerpt);
    }

    // The count is of characters as a reader sees them, not UTF-16 units or UTF-8 bytes.
    void answerLengthLine_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("line");
        QTest::newRow("ascii") << "Hello"
                               << "API returned 5 characters";
        QTest::newRow("empty") << ""
                               << "API returned 0 characters";
        // H, i, blank, emoji, blank and the accented e make 6, though the emoji alone takes eight
        // units.
        QTest::newRow("clusters, not units")
            << QStringLiteral("Hi \U0001F469\u200D\U0001F469\u200D\U0001F467 e\u0301")
            << "API returned 6 characters";
        // Five characters, but seven bytes in UTF-8, since ü and ß take two bytes apiece.
        QTest::newRow("multi-byte UTF-8") << QStringLiteral("Grüße") << "API returned 5 characters";
    }
    void answerLengthLine() {
        QFETCH(QString, answer);
        QFETCH(QString, line);
        QCOMPARE(nuvrel::answerLengthLine(answer), line);
    }
};

// A QCoreApplication is enough here, so the test runs without a display. The moc include below is
// needed because a class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestMenuModel)
#include "test_menu_model.moc"
