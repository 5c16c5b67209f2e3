/*
 * Tests how the delegate cycles and switches languages, how language shortcuts reach it, and how
 * the Language Preferences dialog is laid out and saves. A test puts a known list in place, acts
 * through the delegate, then looks at the stored settings, the recorded notifications and the
 * status menu. Dialogs are mostly answered by a callback on the fake alerts, which works on the
 * controls while the alert is open and returns the alert's result. One test uses real dialogs and
 * key presses instead. Shortcut switches are queued, so those tests must let the event loop run
 * before they look.
 */
#include "core/language_cycle.h"
#include "core/shortcut_names.h"
#include "dialog_test_support.h"
#include "fakes/delegate_test.h"
#include "fakes/menu_lookup.h"
#include "widgets/shortcut_recorder.h"

#include <QCheckBox>
#include <QLabel>
#include <QScrollArea>

using namespace testing;

namespace {

// Builds one record per name, in the order of `raws`, which is also the cycling order. Each name
// must be one that fromRawValue knows, since its result is dereferenced unchecked. For example,
// records(allTen, {"English"}) gives ten records with only the first in the cycle and no
// favourites. A name found only in `inCycle` or `favourites` adds no record.
QList<LanguagePreference> records(const QStringList& raws, const QStringList& inCycle,
                                  const QStringList& favourites = {}) {
    QList<LanguagePreference> list;
    for (const QString& raw : raws) {
        LanguagePreference p = LanguagePreference::make(*Language::fromRawValue(raw));
        p.includedInCycling = inCycle.contains(raw);
        p.isFavorite = favourites.contains(raw);
        list << p;
    }
    return list;
}

// The order matters: the dialog numbers its controls by row, so favorite_3 is German and
// shortcut_2 is French in the tests below.
const QStringList allTen{"English",  "Spanish", "French",     "German",  "Italian",
                         "Japanese", "Chinese", "Portuguese", "Russian", "Korean"};

} // namespace

class TestLanguageDialogs : public DelegateTest {
    Q_OBJECT

    void useList(const QList<LanguagePreference>& list, const QString& selected) {
        // The menu is built last because it shows both the list and the selection. Saving first
        // lets a separate reader of the file see the same list as the delegate.
        delegate->languagePreferences = list;
        delegate->saveLanguagePreferences();
        delegate->setSelectedLanguageRaw(selected);
        delegate->setupMenu();
    }

private Q_SLOTS:
    // The shared launch helper does not register the language shortcuts, so it is done here, once
    // per test. With no alerts passed in, dialogs go to the fake's own alerts.
    void init() {
        QVERIFY(makeDelegate());
        launch(*delegate, *fake);
        delegate->registerLanguageShortcuts();
    }
    void cleanup() { dropDelegate(); }

    void cycle_data() {
        QTest::addColumn<QStringList>("list");
        QTest::addColumn<QStringList>("inCycle");
        QTest::addColumn<QStringList>("favourites");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QStringList>("expected"); // the next few steps
        // Korean is the last record, so the step after it returns to the front of the list.
        QTest::newRow("default list wraps around")
            << allTen << allTen << QStringList{} << "Korean" << QStringList{"English", "Spanish"};
        QTest::newRow("default list in order")
            << allTen << allTen << QStringList{} << "English"
            << QStringList{"Spanish", "French",     "German",  "Italian", "Japanese",
                           "Chinese", "Portuguese", "Russian", "Korean",  "English"};
        // English is not in the cycle, so the first step enters at French. The third step wraps
        // from German back to French.
        QTest::newRow("French and German from English")
            << allTen << QStringList{"French", "German"} << QStringList{} << "English"
            << QStringList{"French", "German", "French"};
        // With nothing to cycle through, the result is English whatever was selected, and it stays
        // English on the next step.
        QTest::newRow("empty cycle gives English") << allTen << QStringList{} << QStringList{}
                                                   << "German" << QStringList{"English", "English"};
        QTest::newRow("one language stays") << allTen << QStringList{"Italian"} << QStringList{}
                                            << "Italian" << QStringList{"Italian", "Italian"};
        // Being a favourite does not put French in the cycle: the step from Spanish goes past it
        // to German.
        QTest::newRow("favourite outside the cycle is skipped")
            << allTen << QStringList{"English", "Spanish", "German"} << QStringList{"French"}
            << "Spanish" << QStringList{"German", "English"};
        QTest::newRow("selection outside the cycle starts at the first")
            << allTen << QStringList{"Russian", "Korean"} << QStringList{} << "Spanish"
            << QStringList{"Russian", "Korean"};
        // "korean" matches no record, so the step gives the first language of the cycle.
        QTest::newRow("a stored text in other case names nothing")
            << allTen << allTen << QStringList{} << "korean" << QStringList{"English"};
    }
    // Runs the plain cycling function and the delegate side by side and expects the same sequence
    // from both. The function is fed its own previous result, so a wrong step in the delegate
    // cannot leak into it.
    void cycle() {
        QFETCH(QStringList, list);
        QFETCH(QStringList, inCycle);
        QFETCH(QStringList, favourites);
        QFETCH(QString, selected);
        QFETCH(QStringList, expected);
        useList(records(list, inCycle, favourites), selected);

        QStringList pure, stored, bodies;
        QString current = selected;
        for (qsizetype i = 0; i < expected.size(); ++i) {
            pure << nuvrel::nextCycleLanguage(delegate->languagePreferences, current).rawValue();
            current = pure.last();
            delegate->cycleLanguage();
            // A new reader is made for each step, so a selection held only in memory would show up
            // as a mismatch.
            stored << StoredSettings(*fake).store.selectedLanguageRaw();
        }
        QCOMPARE(pure, expected);
        QCOMPARE(stored, expected);
        // One notification is due per step, even when the language stays the same. The "Italian"
        // row expects two identical messages.
        for (const auto& r : fake->notifications.requests) {
            QCOMPARE(r.title, QString("Language Changed"));
            bodies << r.body;
        }
        QStringList expectedBodies;
        for (const QString& e : expected)
            expectedBodies << "Now using language: " + e;
        QCOMPARE(bodies, expectedBodies);
        // The menu follows each step.
        const MenuItem* checked = nullptr;
        const MenuItem* holder = findItem(fake->statusItem.menu(), "Target Language");
        QVERIFY(holder && holder->submenu);
        // The pointer refers to an item inside the menu's own list, so the menu must not be
        // rebuilt before the checks below. If several items were marked, the last one would be
        // compared.
        for (const MenuItem& item : holder->submenu->items)
            if (item.state)
                checked = &item;
        QVERIFY(checked);
        QCOMPARE(checked->representedObject.value_or(QString()), expected.last());
    }

    void switchToLanguageIgnoresCycleAndRepeats() {
        // French is already selected and lies outside the cycle. Switching to it directly must
        // still announce it, and the count of 1 also shows that setting up the list announced
        // nothing.
        useList(records(allTen, {"English"}), "French");
        delegate->switchToLanguage(Language::french);
        QCOMPARE(StoredSettings(*fake).store.selectedLanguageRaw(), QString("French"));
        QCOMPARE(fake->notifications.requests.size(), 1);
        QCOMPARE(fake->notifications.requests[0].body, QString("Now using language: French"));
    }

    void languageShortcutSwitchesOnceAfterAHop() {
        // One handler per language, registered at launch (init above).
        for (const QString& raw : allTen)
            QCOMPARE(fake->shortcuts.handlers
                         .value(nuvrel::languageShortcutName(*Language::fromRawValue(raw)))
                         .size(),
                     1);
        // French is left out of the cycle on purpose: a shortcut selects its language directly.
        useList(records(allTen, {"English"}), "English");
        fake->shortcuts.setShortcut("language_french", QKeySequence("Ctrl+Alt+F"));
        fake->shortcuts.release("language_french");
        // Not inside the registry's callback.
        QCOMPARE(StoredSettings(*fake).store.selectedLanguageRaw(), QString("English"));
        // The handler only queues the switch, so right after the release neither the selection nor
        // the notifications have changed.
        QVERIFY(fake->notifications.requests.isEmpty());
        // The retrying comparison runs the event loop, which lets the queued switch happen.
        QTRY_COMPARE(StoredSettings(*fake).store.selectedLanguageRaw(), QString("French"));
        QCOMPARE(fake->notifications.requests.size(), 1);
        // Waits a little longer so that a second queued switch, if there were one, would raise the
        // count to 2.
        QTest::qWait(20);
        QCOMPARE(fake->notifications.requests.size(), 1);
    }

    // A queued switch may outlive the delegate it was meant for, and must then neither store a
    // language nor notify.
    void handlerAfterTheDelegateIsGoneDoesNothing() {
        fake->shortcuts.setShortcut("language_german", QKeySequence("Ctrl+Alt+G"));
        fake->shortcuts.release("language_german");
        // Destroyed after the release but before the event loop runs, so the step is still waiting
        // at this moment.
        delegate.reset();
        QTest::qWait(20); // the queued step runs and finds no delegate
        QCOMPARE(StoredSettings(*fake).store.selectedLanguageRaw(), QString("English"));
        QVERIFY(fake->notifications.requests.isEmpty());
    }

    // Fixes the positions, sizes and initial states of the dialog's controls. The callback copies
    // them into locals while the alert is open, and the comparisons follow once the dialog call
    // has returned.
    void preferencesDialogLayout() {
        useList(records(allTen, allTen), "English");
        fake->shortcuts.setShortcut("language_spanish", QKeySequence("Ctrl+Alt+S"));
        QSize scrollSize, documentSize;
        QMap<QString, QRect> frames;
        QStringList shortcutTitles, checks;
        bool verticalBar = false;
        fake->alerts.answer = [&](ModalAlert& alert) {
            auto* scroll = qobject_cast<QScrollArea*>(alert.accessoryView());
            // Returning -1 ends the dialog early. The locals then keep their empty values and the
            // comparisons below fail.
            if (!scroll)
                return -1;
            scrollSize = scroll->size();
            verticalBar = scroll->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn;
            QWidget* doc = scroll->widget();
            documentSize = doc->size();
            // Column headings and language names are both labels, so one map keyed by text holds
            // their frames. The names favorite_N, cycle_N and shortcut_N share that map without
            // clashing.
            for (auto* l : doc->findChildren<QLabel*>())
                frames[l->text()] = l->geometry();
            for (int i = 0; i < 10; ++i) {
                auto* fav = doc->findChild<QCheckBox*>(QString("favorite_%1").arg(i));
                auto* cyc = doc->findChild<QCheckBox*>(QString("cycle_%1").arg(i));
                auto* sc = doc->findChild<QPushButton*>(QString("shortcut_%1").arg(i));
                if (!fav || !cyc || !sc)
                    return -1;
                frames[QString("favorite_%1").arg(i)] = fav->geometry();
                frames[QString("cycle_%1").arg(i)] = cyc->geometry();
                frames[QString("shortcut_%1").arg(i)] = sc->geometry();
                // Two digits per row, favourite first and cycle second: "01" is a language in the
                // cycle that is not a favourite.
                checks << QString("%1%2").arg(fav->isChecked()).arg(cyc->isChecked());
                shortcutTitles << sc->text();
                // The favourite box and the shortcut button must carry their row number as a
                // property, and it has to agree with the number in the object name.
                if (fav->property("tag").toInt() != i || sc->property("tag").toInt() != i)
                    return -1;
            }
            return 1000;
        };
        delegate->manageLanguagePreferences();
        const ShownAlert& shown = fake->alerts.shown.first();
        QCOMPARE(shown.messageText, QString("Language Preferences"));
        QCOMPARE(shown.informativeText,
                 QString("Configure your language preferences, favorites, and cycling options"));
        QCOMPARE(shown.buttons, QStringList{"OK"});
        QCOMPARE(scrollSize, QSize(500, 300));
        QVERIFY(verticalBar);
        QCOMPARE(documentSize, QSize(480, 500));
        QCOMPARE(frames["Language"], QRect(10, 10, 150, 20));
        QCOMPARE(frames["Favorite"], QRect(170, 10, 80, 20));
        QCOMPARE(frames["Include in Cycle"], QRect(260, 10, 130, 20));
        QCOMPARE(frames["Shortcut"], QRect(380, 10, 100, 20));
        // Rows start at 50 and are 35 apart, so Korean, at index 9, sits at 50 + 315 = 365. Check
        // boxes share that top, while shortcut buttons start 4 higher and are 24 tall.
        QCOMPARE(frames["English"], QRect(10, 50, 150, 20));
        QCOMPARE(frames["Korean"], QRect(10, 50 + 9 * 35, 150, 20));
        QCOMPARE(frames["favorite_0"], QRect(190, 50, 20, 20));
        QCOMPARE(frames["cycle_1"], QRect(290, 85, 20, 20));
        QCOMPARE(frames["shortcut_9"], QRect(380, 46 + 9 * 35, 100, 24));
        // English has no shortcut and offers "Set". Spanish was given one before the dialog opened
        // and shows its keys instead.
        QCOMPARE(shortcutTitles[0], QString("Set"));
        QCOMPARE(shortcutTitles[1], ShortcutRegistry::displayText(QKeySequence("Ctrl+Alt+S")));
        QCOMPARE(checks[0], QString("01"));
    }

    void longListGrowsTheDocument() {
        // Fifteen records (the program never makes them, but a stored list may hold them).
        QList<LanguagePreference> list = records(allTen, allTen);
        // The five repeated languages get rows of their own, because controls are numbered by
        // position and not by language. The second English is row 10.
        list += records({"English", "Spanish", "French", "German", "Italian"}, {});
        useList(list, "English");
        QSize documentSize;
        QList<QRect> rows;
        fake->alerts.answer = [&](ModalAlert& alert) {
            QWidget* doc = qobject_cast<QScrollArea*>(alert.accessoryView())->widget();
            documentSize = doc->size();
            // A missing button is skipped here and caught by the row count below.
            for (int i = 0; i < 15; ++i)
                if (auto* b = doc->findChild<QPushButton*>(QString("shortcut_%1").arg(i)))
                    rows << b->geometry();
            return 1000;
        };
        delegate->manageLanguagePreferences();
        QCOMPARE(documentSize.width(), 480);
        // The last button starts at 46 + 35 * 14 = 536, already past the 500 that suffices for ten
        // rows.
        QVERIFY(documentSize.height() > 500);
        QCOMPARE(rows.size(), 15);
        for (int i = 0; i < 15; ++i) {
            QCOMPARE(rows[i].top(), 46 + 35 * i); // rows keep their place from the top
            QVERIFY(rows[i].bottom() < documentSize.height());
        }
    }

    // Each click must reach the disk while the dialog is open, but the menu is rebuilt only once,
    // after it closes.
    void checkBoxesSaveAtOnceMenuWhenClosed() {
        useList(records(allTen, allTen), "English");
        // Counted after the list is set up, since that builds the menu too.
        const int menus = fake->statusItem.menuSets;
        bool savedWhileOpen = false;
        int menusWhileOpen = -1;
        fake->alerts.answer = [&](ModalAlert& alert) {
            QWidget* doc = qobject_cast<QScrollArea*>(alert.accessoryView())->widget();
            auto* german = doc->findChild<QCheckBox*>("favorite_3");
            auto* english = doc->findChild<QCheckBox*>("cycle_0");
            if (!german || !english)
                return -1;
            // The records start with no favourites and all ten in the cycle, so one click turns
            // German on and the other turns English off.
            german->click();  // a favourite
            english->click(); // out of the cycle
            // Read from inside the callback, before the dialog has returned, to show that saving
            // does not wait for OK.
            const auto stored = StoredSettings(*fake).languages();
            savedWhileOpen =
                stored.size() == 10 && stored[3].isFavorite && !stored[0].includedInCycling;
            menusWhileOpen = fake->statusItem.menuSets;
            return 1000;
        };
        delegate->manageLanguagePreferences();
        QVERIFY(savedWhileOpen);
        QCOMPARE(menusWhileOpen, menus);
        QCOMPARE(delegate->languagePreferences.size(), 10);
        QVERIFY(delegate->languagePreferences[3].isFavorite);
        QVERIFY(!delegate->languagePreferences[0].includedInCycling);
        // Two changes lead to one rebuild, not two.
        QCOMPARE(fake->statusItem.menuSets, menus + 1);
        const QStringList titles = submenuTitles(fake->statusItem.menu(), "Target Language");
        // The favourite moves into a group of its own, marked with a star, between the manage
        // entry and the remaining languages.
        QCOMPARE(titles.mid(0, 4), (QStringList{"Manage Languages...", "---",
                                                QString::fromUtf8("\u2B50 German"), "---"}));
    }

    void dialogClosedAnyWaySavesAndRebuilds() {
        // Escape on the real dialog closes it like "OK".
        DialogAlerts alerts;
        // A second delegate on the same fake, this time with real dialogs, because the keys need
        // an actual window. It has to be launched separately, and the menu count is taken after
        // that.
        auto d = fake->makeDelegate({.alerts = &alerts});
        launch(*d, *fake);
        const int menus = fake->statusItem.menuSets;
        whenAlertOpens([](ModalAlert& alert) {
            QWidget* doc = qobject_cast<QScrollArea*>(alert.accessoryView())->widget();
            // The first check box must have the focus as the dialog opens, or Space would act on
            // another control.
            QCOMPARE(QApplication::focusWidget(), doc->findChild<QCheckBox*>("favorite_0"));
            typeKey(Qt::Key_Space); // ticks English as a favourite
            typeKey(Qt::Key_Escape);
        });
        d->manageLanguagePreferences();
        // Escape does not undo the tick: the box was saved when it changed, and closing still
        // rebuilds the menu once.
        QVERIFY(StoredSettings(*fake).languages().value(0).isFavorite);
        QCOMPARE(fake->statusItem.menuSets, menus + 1);
    }

    void controlsForNoLanguageDoNothing_data() {
        QTest::addColumn<QVariant>("language");
        QTest::newRow("unknown name") << QVariant("Klingon");
        QTest::newRow("empty") << QVariant("");
        // Setting an invalid variant leaves the box without the property at all, unlike the empty
        // text above.
        QTest::newRow("none") << QVariant();
    }
    // The three slots learn their language from the "language" property of the control that calls
    // them. When it names none, they must neither change the stored list nor open the shortcut
    // alert.
    void controlsForNoLanguageDoNothing() {
        QFETCH(QVariant, language);
        useList(records(allTen, allTen), "English");
        const QByteArray before = StoredSettings(*fake).store.languagePreferencesData();
        QCheckBox box;
        // No record is a favourite, so a checked box that took effect would change the stored
        // bytes.
        box.setChecked(true);
        box.setProperty("language", language);
        delegate->toggleFavorite(&box);
        delegate->toggleCycling(&box);
        delegate->setLanguageShortcut(&box);
        QVERIFY(fake->alerts.shown.isEmpty());
        QCOMPARE(StoredSettings(*fake).store.languagePreferencesData(), before);
    }

    void recordedShortcutTitlesTheButtonAndSwitches_data() {
        QTest::addColumn<int>("closeWith");
        QTest::addColumn<bool>("titled");
        // The closing choice decides only whether the button gets its new title. The shortcut
        // itself is stored in both rows.
        QTest::newRow("Save") << 1000 << true;
        QTest::newRow("Cancel") << 1001 << false;
    }
    void recordedShortcutTitlesTheButtonAndSwitches() {
        QFETCH(int, closeWith);
        QFETCH(bool, titled);
        useList(records(allTen, {"English"}), "English");
        QString buttonTitle, innerMessage, innerInformative, recorderName;
        QRect recorderFrame;
        // This callback is entered twice, the second time from within the first: clicking the
        // button in the outer dialog opens the inner alert, which is answered here too. The
        // message text tells the two apart.
        fake->alerts.answer = [&](ModalAlert& alert) {
            if (alert.messageText() == "Language Preferences") {
                QWidget* doc = qobject_cast<QScrollArea*>(alert.accessoryView())->widget();
                auto* button = doc->findChild<QPushButton*>("shortcut_2"); // French
                if (!button)
                    return -1;
                button->click();
                // The click returns only after the inner alert was answered, so the title read
                // here already reflects Save or Cancel.
                buttonTitle = button->text();
                return 1000;
            }
            innerMessage = alert.messageText();
            innerInformative = alert.informativeText();
            auto* recorder = alert.accessoryView()->findChild<ShortcutRecorder*>();
            if (!recorder)
                return -1;
            recorderName = recorder->shortcutName();
            recorderFrame = recorder->geometry();
            // What the recorder does when the user presses the keys.
            fake->shortcuts.setShortcut(recorder->shortcutName(), QKeySequence("Ctrl+Shift+F"));
            return closeWith;
        };
        delegate->manageLanguagePreferences();
        QCOMPARE(innerMessage, QString("Set Shortcut for French"));
        QCOMPARE(innerInformative,
                 QString("Press the keys you want to use as a shortcut for this language."));
        // The outer dialog is recorded first, so index 1 is the shortcut alert.
        QCOMPARE(fake->alerts.shown.size(), 2);
        QCOMPARE(fake->alerts.shown[1].buttons, (QStringList{"Save", "Cancel"}));
        QCOMPARE(recorderName, QString("language_french"));
        QCOMPARE(recorderFrame, QRect(75, 30, 150, 30));
        QCOMPARE(buttonTitle, titled ? ShortcutRegistry::displayText(QKeySequence("Ctrl+Shift+F"))
                                     : QString("Set"));

        // Stored either way, and it selects French although French is not in the cycle.
        const int before = static_cast<int>(fake->notifications.requests.size());
        // Works in the Cancel row as well, because the shortcut was already in the registry. The
        // switch is queued, so the next check retries until it has happened.
        fake->shortcuts.release("language_french");
        QTRY_COMPARE(StoredSettings(*fake).store.selectedLanguageRaw(), QString("French"));
        QCOMPARE(fake->notifications.requests.size(), before + 1);
        QCOMPARE(fake->notifications.requests.last().body, QString("Now using language: French"));
    }
};

QTEST_MAIN(TestLanguageDialogs)
#include "test_language_dialogs.moc"
