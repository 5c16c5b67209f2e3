/*
 * Applies one settings change per data row and waits for the tray menu to show it.
 * menuShowsTheChange turns the row's change text into a click in the settings window, a shortcut
 * set on the fake, a tick inside the language dialog or an edit of the preferences file. It then
 * compares the menu with the row's title and state. The menu must not match beforehand, so a pass
 * means the change itself got through.
 */
#include "../dialogs/dialog_test_support.h"
#include "core/json_forms.h"
#include "fakes/delegate_test.h"
#include "fakes/hand_edit.h"
#include "fakes/menu_lookup.h"
#include "settings/settings_view.h"
#include "widgets/shortcut_recorder.h"

#include <QCheckBox>
#include <QFile>
#include <QScrollArea>

using namespace testing;

// The tray menu shows what is stored now, whoever changed it.
class TestMenuFollowsSettings : public DelegateTest {
    Q_OBJECT

    // "title" checked (1), unchecked (0) or merely there (2).
    bool menuShows(const QString& title, int state) const {
        // A negative result from itemState counts as no such item. State 2 therefore accepts a
        // result of 0 or 1, while states 0 and 1 need an exact match, which an absent item does
        // not give.
        const int found = itemState(fake->statusItem.menu(), title);
        return state == 2 ? found >= 0 : found == state;
    }

    // Shows the settings window first, since the search covers only widgets that exist by then.
    // The match is by object name and type, and a base type such as QAbstractButton also finds its
    // subclasses. Returns null when nothing matches, so callers must check before use.
    template <typename T> T* windowControl(const QString& name) {
        delegate->showSettingsWindow();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* found = w->findChild<T*>(name))
                return found;
        return nullptr;
    }

private Q_SLOTS:
    // Qt Test runs init before each data row and cleanup after it, so a row does not start with
    // the delegate of the one before.
    void init() {
        QVERIFY(makeDelegate());
        launch(*delegate, *fake);
    }
    void cleanup() { dropDelegate(); }

    void menuShowsTheChange_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("state");
        QTest::newRow("window: provider") << "window provider"
                                          << "Anthropic" << 1;
        // Rows that expect 0 need the item not to be unchecked at the start, or the check made
        // before the change would already fail.
        QTest::newRow("window: notifications") << "window notifications"
                                               << "Show Notifications" << 0;
        QTest::newRow("window: sounds") << "window sounds"
                                        << "Play Notification Sounds" << 0;
        // The shortcut is part of the title, so finding an item with this exact text proves the
        // change and its check mark does not matter.
        QTest::newRow("window: recorder records") << "window recorder"
                                                  << "Process Clipboard (Ctrl+Alt+K)" << 2;
        QTest::newRow("window: recorder cleared") << "window recorder cleared"
                                                  << "Process Clipboard (Not Set)" << 2;
        QTest::newRow("registry, from anywhere") << "registry"
                                                 << "Process Clipboard (Ctrl+Alt+J)" << 2;
        // The star is part of the title too: a plain "German" item does not satisfy this row.
        QTest::newRow("dialog: favourite while open")
            << "language dialog" << QString::fromUtf8("\u2B50 German") << 2;
        QTest::newRow("hand edit: language") << "hand selectedLanguage"
                                             << "German" << 1;
        QTest::newRow("hand edit: provider") << "hand selectedProvider"
                                             << "Anthropic" << 1;
        QTest::newRow("hand edit: notifications") << "hand showNotifications"
                                                  << "Show Notifications" << 0;
        QTest::newRow("hand edit: sounds") << "hand playNotificationSounds"
                                           << "Play Notification Sounds" << 0;
        QTest::newRow("hand edit: library and selected prompt") << "hand promptsData"
                                                                << "By Hand" << 1;
        QTest::newRow("hand edit: favourite")
            << "hand languagePreferencesData" << QString::fromUtf8("\u2B50 German") << 2;
    }
    void menuShowsTheChange() {
        QFETCH(QString, change);
        QFETCH(QString, title);
        QFETCH(int, state);

        // This row needs a shortcut to clear. It is put in place and the menu set up again before
        // the check below, so the title does not already read Not Set.
        if (change == "window recorder cleared") {
            fake->shortcuts.recorded.insert("processText", QKeySequence("Ctrl+Alt+P"));
            delegate->setupMenu();
        }
        QVERIFY(!menuShows(title, state));

        bool shownWhileOpen = false;
        if (change == "window provider") {
            auto* segment = windowControl<QPushButton>("provider_Anthropic");
            QVERIFY(segment);
            segment->click();
        } else if (change == "window notifications") {
            auto* toggle = windowControl<QAbstractButton>("showNotificationsSwitch_1");
            QVERIFY(toggle);
            toggle->click();
        } else if (change == "window sounds") {
            auto* toggle = windowControl<QAbstractButton>("playNotificationSoundsSwitch_2");
            QVERIFY(toggle);
            toggle->click();
        } else if (change == "window recorder") {
            auto* recorder = windowControl<ShortcutRecorder>("recorder_processText");
            QVERIFY(recorder);
            // Recording has to start before the key press. The press goes to the recorder's focus
            // proxy, the widget that takes keyboard focus on its behalf.
            recorder->startRecording();
            QTest::keyClick(recorder->focusProxy(), Qt::Key_K,
                            Qt::ControlModifier | Qt::AltModifier);
        } else if (change == "window recorder cleared") {
            auto* recorder = windowControl<ShortcutRecorder>("recorder_processText");
            QVERIFY(recorder);
            auto* clear = recorder->findChild<QAbstractButton*>("clearButton");
            QVERIFY(clear);
            clear->click();
        } else if (change == "registry") {
            fake->shortcuts.setShortcut("processText", QKeySequence("Ctrl+Alt+J"));
        } else if (change == "language dialog") {
            // The answer has to be set before the dialog is opened, as it stands in for the user.
            // QVERIFY cannot be used in a lambda that returns a value, so a missing checkbox
            // returns -1 and leaves shownWhileOpen false, which fails the check after the call.
            fake->alerts.answer = [&](ModalAlert& alert) {
                auto* scroll = qobject_cast<QScrollArea*>(alert.accessoryView());
                auto* german =
                    scroll ? scroll->widget()->findChild<QCheckBox*>("favorite_3") : nullptr;
                if (!german)
                    return -1;
                german->click();
                // Waits inside the answer, before the dialog has its result, so the menu must
                // change while the dialog is still open.
                shownWhileOpen = QTest::qWaitFor([&] { return menuShows(title, state); }, 5000);
                return 1000;
            };
            delegate->manageLanguagePreferences();
            QVERIFY(shownWhileOpen);
        } else if (change.startsWith("hand ")) {
            // Typed into the file while the program runs, saved as editors
            // do; nothing else happens.
            const QString path = fake->preferencesPath();
            // Drops the five characters of "hand ", so "hand promptsData" gives the key
            // "promptsData".
            const QString key = change.mid(5);
            // The provider row saves by renameOver and the other hand rows inPlace, so both ways
            // of saving are exercised.
            const EditorSave how = QTest::currentDataTag() == QLatin1String("hand edit: provider")
                                       ? EditorSave::renameOver
                                       : EditorSave::inPlace;
            // Two edits: the library with the new prompt added, then the selected id. In this
            // order the id never names a prompt that the file does not hold yet.
            if (key == "promptsData") {
                QList<Prompt> library = delegate->prompts;
                library << Prompt::make("By Hand", "Typed into the file.");
                QVERIFY(
                    handEdit(path, key, QString::fromUtf8(nuvrel::encodePrompts(library)), how));
                QVERIFY(handEdit(path, "selectedPromptId", library.last().idText(), how));
            } else if (key == "languagePreferencesData") {
                // Sets the flag on every entry, which leaves German as the only favourite in the
                // list.
                QList<LanguagePreference> list = delegate->languagePreferences;
                for (LanguagePreference& p : list)
                    p.isFavorite = p.language == Language::german;
                QVERIFY(handEdit(path, key,
                                 QString::fromUtf8(nuvrel::encodeLanguagePreferences(list)), how));
            } else {
                // The two keys left over are the notification switches; "false" matches the
                // unchecked state their rows expect.
                const QString typed = key == "selectedLanguage"   ? "German"
                                      : key == "selectedProvider" ? "Anthropic"
                                                                  : "false";
                QVERIFY(handEdit(path, key, typed, how));
            }
            // Keeps the file's bytes after the last edit and before the wait below runs the event
            // loop, where a write in response could happen.
            const QByteArray typed = [&] {
                QFile file(path);
                return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            }();
            QTRY_VERIFY_WITH_TIMEOUT(menuShows(title, state), 5000);
            // Following the edit wrote nothing back, so it sets off nothing more.
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), typed);
        }
        // Window and registry changes get their wait here. For the dialog row this checks that the
        // star is still there after the dialog has closed.
        QTRY_VERIFY_WITH_TIMEOUT(menuShows(title, state), 5000);
    }
};

QTEST_MAIN(TestMenuFollowsSettings)
#include "test_menu_follows_settings.moc"
