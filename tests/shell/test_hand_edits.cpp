/*
 * Changes the preferences file from outside while a launched delegate, or a bare
 * QSettingsPreferences, is using it, and checks that both the outside edit and the program's own
 * change survive. In the dialog tests the edit is made inside the alert's answer callback, after
 * the program has opened its dialog and before it stores the result. Results are then read twice,
 * from the file through StoredSettings and from the delegate's memory. Tests without a dialog make
 * the edit and wait with the event loop running until the program has followed it.
 */
#include "../dialogs/dialog_test_support.h"
#include "core/json_forms.h"
#include "core/shortcut_names.h"
#include "fakes/delegate_test.h"
#include "fakes/hand_edit.h"
#include "fakes/menu_lookup.h"
#include "platform/linux/xcb_shortcut_registry.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>

using namespace testing;

// Lets the enum be a column type in the data tables below.
Q_DECLARE_METATYPE(EditorSave)

namespace {

// "name: text" for each prompt, in order.
QStringList entries(const QList<Prompt>& prompts) {
    // Ids are left out, so a test that cares about them has to look them up separately.
    QStringList list;
    for (const Prompt& p : prompts)
        list << p.name + QStringLiteral(": ") + p.text;
    return list;
}

// Names come in the order of the list, not in the order in which they became favourites, and the
// expected values in the tables follow that.
QStringList favouritesOf(const QList<LanguagePreference>& list) {
    QStringList names;
    for (const LanguagePreference& p : list)
        if (p.isFavorite)
            names << p.language.rawValue();
    return names;
}

QStringList outOfCycleOf(const QList<LanguagePreference>& list) {
    QStringList names;
    for (const LanguagePreference& p : list)
        if (!p.includedInCycling)
            names << p.language.rawValue();
    return names;
}

// One prompt as a person types it into the file: plain JSON, with "é" both
// as itself and escaped.
QString typedPrompt(const Prompt& p) {
    // Nothing is escaped, so names and texts must hold no quotes or backslashes. The three values
    // are filled in by one arg() call, so a "%1" inside a name would not be replaced in turn.
    return QStringLiteral("{\"id\":\"%1\",\"name\":\"%2\",\"text\":\"%3\"}")
        .arg(p.idText(), p.name, p.text);
}

QString typedLibrary(const QList<Prompt>& prompts) {
    QStringList items;
    for (const Prompt& p : prompts)
        items << typedPrompt(p);
    return QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
}

} // namespace

// Edits made to the preferences file while the program runs are kept, and
// the program follows them.
class TestHandEdits : public DelegateTest {
    Q_OBJECT

private Q_SLOTS:
    // Each test starts with a delegate that has already been launched, so an edit made in the test
    // body always meets a running program.
    void init() {
        QVERIFY(makeDelegate());
        launch(*delegate, *fake);
    }
    void cleanup() { dropDelegate(); }

    // The program's own writes never count as an edit; every edit from
    // outside is announced, whichever way the editor saves.
    void onlyEditsFromOutsideAreAnnounced_data() {
        QTest::addColumn<EditorSave>("how");
        QTest::newRow("written in place") << EditorSave::inPlace;
        QTest::newRow("renamed over") << EditorSave::renameOver;
    }
    void onlyEditsFromOutsideAreAnnounced() {
        QFETCH(EditorSave, how);
        // The delegate goes first so that its own reaction to an edit cannot mix with what is
        // counted here. The object below is a separate reader and writer of the same file.
        delegate.reset();
        const QString path = fake->preferencesPath();
        QSettingsPreferences preferences(path);
        int announced = 0;
        QString seenInHandler;
        // Reading the value inside the handler shows whether the new content is already loaded
        // when the announcement comes.
        preferences.addChangeHandler([&] {
            ++announced;
            seenInHandler = preferences.value("customModel").toString();
        });

        for (int round = 1; round <= 2; ++round) {
            for (int i = 0; i < 5; ++i)
                preferences.setValue(QStringLiteral("lastUsedPrompt"),
                                     QStringLiteral("own write %1.%2").arg(round).arg(i));
            preferences.setValue(QStringLiteral("shortcuts/processText"), "Ctrl+Alt+P");
            // The edit comes after the writes: once it is announced, the
            // notices of the writes have all been looked at.
            // Of another length each time: a file rewritten within the same
            // clock tick is told apart by its size.
            const QString typed =
                QStringLiteral("model-by-hand") + QString(round, QLatin1Char('!'));
            QVERIFY(handEdit(path, "customModel", typed, how));
            // The count must equal the round exactly. In round 1 six own writes come before the
            // edit, and one of them being announced would take the count to 2.
            QTRY_COMPARE_WITH_TIMEOUT(announced, round, 10000);
            QCOMPARE(seenInHandler, typed);
        }
        // Taking an edit in writes nothing, so nothing more is announced.
        QTest::qWait(500);
        QCOMPARE(announced, 2);
    }

    // "hand" and "program" are keywords the test body turns into an edit of the file and a dialog
    // action. "stored" is the complete library expected afterwards, in order.
    void programChangeKeepsHandEdit_data() {
        QTest::addColumn<EditorSave>("how");
        QTest::addColumn<QString>("hand");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("stored");

        const QStringList handAdded{"Improve: Improve it.", "Shorten: Make it shorter.",
                                    "Formal: Make it formal.",
                                    QString::fromUtf8("H\u00e4nde: Caf\u00e9 \u00e9")};
        QTest::newRow("in place: added by hand, created in the program")
            << EditorSave::inPlace << "add"
            << "create" << (QStringList(handAdded) << "Program: program text");
        QTest::newRow("renamed over: added by hand, created in the program")
            << EditorSave::renameOver << "add"
            << "create" << (QStringList(handAdded) << "Program: program text");
        QTest::newRow("renamed by hand, another created in the program")
            << EditorSave::inPlace << "rename first"
            << "create"
            << QStringList{"Verbessern: Verbessere es.", "Shorten: Make it shorter.",
                           "Formal: Make it formal.", "Program: program text"};
        // Both sides change the name and the text of the same prompt. The program saves last, so
        // "Kurz: by hand" gives way to "Shorter: program text" and the prompt keeps its place.
        QTest::newRow("in place: one prompt edited both ways, the program last")
            << EditorSave::inPlace << "rename selected"
            << "edit"
            << QStringList{"Improve: Improve it.", "Shorter: program text",
                           "Formal: Make it formal."};
        QTest::newRow("renamed over: one prompt edited both ways, the program last")
            << EditorSave::renameOver << "rename selected"
            << "edit"
            << QStringList{"Improve: Improve it.", "Shorter: program text",
                           "Formal: Make it formal."};
        QTest::newRow("removed by hand, another edited in the program")
            << EditorSave::inPlace << "remove last"
            << "edit" << QStringList{"Improve: Improve it.", "Shorter: program text"};
        // The prompt is gone from the file when the program saves its edit. It is put back rather
        // than lost, but at the end of the list, since its old place no longer exists.
        QTest::newRow("removed by hand while edited in the program")
            << EditorSave::renameOver << "remove selected"
            << "edit"
            << QStringList{"Improve: Improve it.", "Formal: Make it formal.",
                           "Shorter: program text"};
        // The program deletes only the selected prompt, "Shorten". The prompt it has not seen yet
        // stays.
        QTest::newRow("added by hand, another deleted in the program")
            << EditorSave::inPlace << "add"
            << "delete"
            << QStringList{"Improve: Improve it.", "Formal: Make it formal.",
                           QString::fromUtf8("H\u00e4nde: Caf\u00e9 \u00e9")};
    }
    void programChangeKeepsHandEdit() {
        QFETCH(EditorSave, how);
        QFETCH(QString, hand);
        QFETCH(QString, program);
        QFETCH(QStringList, stored);

        delegate->prompts = {Prompt::make("Improve", "Improve it."),
                             Prompt::make("Shorten", "Make it shorter."),
                             Prompt::make("Formal", "Make it formal.")};
        // The three prompts must be in the file before the dialog opens, so that the edit by hand
        // starts from the same library as the program. The second one is selected, and the edit
        // and delete actions work on it.
        delegate->savePrompts();
        delegate->setSelectedPromptId(delegate->prompts[1].idText());
        delegate->setupMenu();

        // The person edits the file while the program's dialog is open, and
        // the program's change comes after.
        QList<Prompt> typed = delegate->prompts;
        if (hand == "add") {
            // The text is left empty as a marker: this is the only prompt with an empty text, so
            // the replacement further down fills in this one and changes nothing in the other
            // cases.
            Prompt added = Prompt::make(QString::fromUtf8("H\u00e4nde"), QString());
            typed << added;
        } else if (hand == "rename first") {
            typed[0].name = "Verbessern";
            typed[0].text = "Verbessere es.";
        } else if (hand == "rename selected") {
            typed[1].name = "Kurz";
            typed[1].text = "by hand";
        } else if (hand == "remove last") {
            typed.removeLast();
        } else if (hand == "remove selected") {
            typed.removeAt(1);
        }
        QString line = typedLibrary(typed);
        // The added prompt's text: "é" typed as itself, then escaped.
        line.replace(QStringLiteral("\"text\":\"\"}"),
                     QString::fromUtf8("\"text\":\"Caf\u00e9 \\u00e9\"}"));
        bool edited = false;
        // Runs while the dialog is open. The file is edited first and the fields are filled after
        // it, which makes the program's change the later one.
        fake->alerts.answer = [&](ModalAlert& alert) {
            edited = handEdit(fake->preferencesPath(), "promptsData", line, how);
            // The delete dialog is answered without looking for the name and text fields, which
            // only the other two actions need.
            if (program == "delete")
                return 1000;
            auto* name = control<QLineEdit>(alert, "nameField");
            auto* text = control<QPlainTextEdit>(alert, "promptTextView");
            if (!name || !text)
                return -1;
            name->setText(program == "create" ? "Program" : "Shorter");
            text->setPlainText("program text");
            return 1000;
        };
        if (program == "create")
            delegate->createPrompt();
        else if (program == "edit")
            delegate->editSelectedPrompt();
        else
            delegate->deleteSelectedPrompt();
        // Stays false when no dialog was opened or the file could not be edited; the comparisons
        // below would then say nothing about merging.
        QVERIFY(edited);

        // The file and the memory are checked separately, since a merge could reach one and not
        // the other.
        QCOMPARE(entries(StoredSettings(*fake).prompts()), stored);
        QCOMPARE(entries(delegate->prompts), stored);
        // Ids survive both ways.
        for (const Prompt& p : std::as_const(typed))
            if (stored.contains(p.name + QStringLiteral(": ") + p.text))
                QVERIFY(nuvrel::findPrompt(delegate->prompts, p.idText()));
    }

    // The two "hand" lists describe the whole typed state: a language not named in them is written
    // as no favourite and as part of the cycle. "click" is the object name of the check box
    // pressed in the dialog.
    void languageChangeKeepsHandEdit_data() {
        QTest::addColumn<EditorSave>("how");
        QTest::addColumn<QStringList>("handFavourites");
        QTest::addColumn<QStringList>("handOutOfCycle");
        QTest::addColumn<QString>("click");
        QTest::addColumn<QStringList>("favourites");
        QTest::addColumn<QStringList>("outOfCycle");
        QTest::newRow("in place: favourite by hand, another in the program")
            << EditorSave::inPlace << QStringList{"German"} << QStringList{} << "favorite_1"
            << QStringList{"Spanish", "German"} << QStringList{};
        QTest::newRow("renamed over: favourite by hand, another in the program")
            << EditorSave::renameOver << QStringList{"German"} << QStringList{} << "favorite_1"
            << QStringList{"Spanish", "German"} << QStringList{};
        // The edits touch different fields of Spanish: by hand it leaves the cycle, in the program
        // it becomes a favourite. Both have to survive, so replacing the whole entry with either
        // version would fail here.
        QTest::newRow("one language changed both ways")
            << EditorSave::inPlace << QStringList{"German"} << QStringList{"Spanish"}
            << "favorite_1" << QStringList{"Spanish", "German"} << QStringList{"Spanish"};
        QTest::newRow("out of the cycle in the program, favourite by hand")
            << EditorSave::renameOver << QStringList{"Spanish"} << QStringList{} << "cycle_1"
            << QStringList{"Spanish"} << QStringList{"Spanish"};
    }
    void languageChangeKeepsHandEdit() {
        QFETCH(EditorSave, how);
        QFETCH(QStringList, handFavourites);
        QFETCH(QStringList, handOutOfCycle);
        QFETCH(QString, click);
        QFETCH(QStringList, favourites);
        QFETCH(QStringList, outOfCycle);

        // Works on a copy, so the delegate still holds the old list when the dialog opens.
        QList<LanguagePreference> typed = delegate->languagePreferences;
        for (LanguagePreference& p : typed) {
            p.isFavorite = handFavourites.contains(p.language.rawValue());
            p.includedInCycling = !handOutOfCycle.contains(p.language.rawValue());
        }
        const QString line = QString::fromUtf8(nuvrel::encodeLanguagePreferences(typed));
        bool clicked = false;
        fake->alerts.answer = [&](ModalAlert& alert) {
            auto* scroll = qobject_cast<QScrollArea*>(alert.accessoryView());
            auto* box = scroll ? scroll->widget()->findChild<QCheckBox*>(click) : nullptr;
            // The box is looked up before the file is touched. If it is missing, no edit is made,
            // "clicked" stays false and the test fails after the dialog.
            if (!box || !handEdit(fake->preferencesPath(), "languagePreferencesData", line, how))
                return -1;
            // The click has to follow the edit, so that the program's change is made on top of a
            // file it has not shown in the dialog.
            box->click();
            clicked = true;
            return 1000;
        };
        delegate->manageLanguagePreferences();
        QVERIFY(clicked);

        const QList<LanguagePreference> stored = StoredSettings(*fake).languages();
        QCOMPARE(favouritesOf(stored), favourites);
        QCOMPARE(outOfCycleOf(stored), outOfCycle);
        QCOMPARE(favouritesOf(delegate->languagePreferences), favourites);
    }

    // A shortcut typed into the [shortcuts] group shows in the menu at once,
    // with the registry that keeps shortcuts in the file.
    void handTypedShortcutShowsInTheMenu() {
        // The delegate from init() uses the fake registry, so it is replaced by one whose registry
        // reads the same preferences object the edit will reach.
        delegate.reset();
        XcbShortcutRegistry registry(*fake->preferences);
        DesktopSwaps swaps;
        swaps.shortcuts = &registry;
        delegate = fake->makeDelegate(swaps);
        launch(*delegate, *fake);
        // Confirms the starting state, so the title found later can only come from the edit.
        QVERIFY(findItem(fake->statusItem.menu(), "Process Clipboard (Not Set)"));
        QVERIFY(handEdit(fake->preferencesPath(), "shortcuts/processText", "Ctrl+Alt+H",
                         EditorSave::renameOver));
        // The key text is built with the registry's own formatting, so the test does not depend on
        // how a shortcut is spelled out.
        const QString title =
            "Process Clipboard (" + ShortcutRegistry::displayText(QKeySequence("Ctrl+Alt+H")) + ")";
        QTRY_VERIFY_WITH_TIMEOUT(findItem(fake->statusItem.menu(), title), 10000);
        // The delegate holds a pointer to the local registry and must go before it does.
        delegate.reset();
    }

    // Auto mode switched on or off in the file starts or stops the watch.
    void handTypedAutoModeStartsAndStops() {
        // A watch already running would make the first wait below succeed without the edit having
        // any effect.
        QVERIFY(!delegate->clipboardMonitor);
        QVERIFY(handEdit(fake->preferencesPath(), "isAutoModeEnabled", "true"));
        QTRY_VERIFY_WITH_TIMEOUT(delegate->clipboardMonitor != nullptr, 10000);
        // Switching off uses the other way of saving, so the file must still be followed after it
        // was first edited and then replaced.
        QVERIFY(handEdit(fake->preferencesPath(), "isAutoModeEnabled", "false",
                         EditorSave::renameOver));
        QTRY_VERIFY_WITH_TIMEOUT(delegate->clipboardMonitor == nullptr, 10000);
    }

    // A library left unreadable half-way through an edit does not empty the
    // menu; the next change in the program keeps a copy of it first.
    void unreadableEditKeepsTheMenuAndACopy() {
        const QStringList before = entries(delegate->prompts);
        // The JSON stops inside a string, with the quote, the object and the array all left open.
        const QString broken = QStringLiteral("[{\"id\":\"x\",\"name\":\"Half");
        QVERIFY(handEdit(fake->preferencesPath(), "promptsData", broken));
        // There is no change to wait for, so the event loop simply runs for a while to let the
        // notice of the edit arrive.
        QTest::qWait(500);
        QCOMPARE(entries(delegate->prompts), before);
        QVERIFY(findItem(fake->statusItem.menu(), delegate->prompts.first().name));

        fake->alerts.answer = [](ModalAlert& alert) {
            auto* name = control<QLineEdit>(alert, "nameField");
            if (!name)
                return -1;
            // Only the name is filled in, which is why the expected entry below is "New: " with an
            // empty text.
            name->setText("New");
            return 1000;
        };
        delegate->createPrompt();
        StoredSettings stored(*fake);
        // The new library is the list still held in memory plus the new prompt. Had the broken
        // text been taken as an empty library, only "New: " would be stored.
        QCOMPARE(entries(stored.prompts()), QStringList(before) << "New: ");
        // The copy must match the typed text byte for byte, so that the person can still recover
        // the half-finished edit.
        QCOMPARE(stored.preferences.value(SettingsStore::unreadableCopyKey("promptsData", 1))
                     .toByteArray(),
                 broken.toUtf8());
    }
};

// The dialogs are made of widgets, so this test needs a full QApplication.
QTEST_MAIN(TestHandEdits)
#include "test_hand_edits.moc"
