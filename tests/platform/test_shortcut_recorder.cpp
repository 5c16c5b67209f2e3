/*
 * Drives a ShortcutRecorder with synthetic mouse, key and focus events, then compares what the
 * widget shows, what FakeShortcutRegistry holds in `recorded` and whether its `suspended` flag is
 * set. Most tests put the recorder in a small dialog next to a plain line edit, because moving
 * focus between the two is what suspends and resumes the grabs. Where a stored combination
 * matters, it is put into `recorded` before the recorder is built; the dialog is then opened, and
 * events follow once it is active. Slots ending in `_data` supply the rows for the test of the
 * same name.
 */
#include "fakes/fakes.h"
#include "widgets/shortcut_recorder.h"

#include <QApplication>
#include <QDialog>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

namespace {

// Used both to build the recorder in Dialog and to look up `recorded`, so the widget and the
// checks refer to the same entry.
const QString name = QStringLiteral("processText");

// Parses portable text, so "Ctrl+Alt+P" gives the same sequence whatever the platform or language.
// Text on screen is in the native form and must be converted before it is compared.
QKeySequence seq(const char* portable) {
    return QKeySequence::fromString(QString::fromLatin1(portable), QKeySequence::PortableText);
}

// A dialog holding a recorder and an OK button, as the shortcut dialogs do.
struct Dialog {
    // Owns the widgets below through Qt parenting; the raw pointers are just handles and die with
    // it.
    QDialog dialog;
    ShortcutRecorder* recorder;
    QLineEdit* other;
    QPushButton* ok;

    // The registry must outlive this object, because a recorder that is destroyed while suspending
    // the grabs still has to resume them. Tests therefore declare the registry first.
    explicit Dialog(ShortcutRegistry& registry) {
        auto* layout = new QVBoxLayout(&dialog);
        other = new QLineEdit(&dialog);
        recorder = new ShortcutRecorder(registry, name, &dialog);
        ok = new QPushButton(QStringLiteral("OK"), &dialog);
        // As the default button, OK would accept and close the dialog on a Return that the
        // recorder let through. A dialog that is still visible thus proves the recorder kept the
        // key.
        ok->setDefault(true);
        QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
        layout->addWidget(other);
        layout->addWidget(recorder);
        layout->addWidget(ok);
    }
    // Key events are sent straight to this inner edit, since it takes the keyboard focus, not the
    // recorder around it.
    QKeySequenceEdit* edit() const { return recorder->findChild<QKeySequenceEdit*>(); }
    // Returns false if the window does not become active in time, so callers wrap it in QVERIFY:
    // without an active window, focus changes would not reach the widgets. It may be called again
    // after the dialog was hidden.
    bool open() {
        dialog.show();
        QApplication::setActiveWindow(&dialog);
        if (!QTest::qWaitForWindowActive(&dialog))
            return false;
        // Puts focus outside the recorder, so that each test starts with it at rest and a later
        // setFocus() on the edit is a real change of focus.
        other->setFocus(Qt::OtherFocusReason);
        return true;
    }
    // Where a click lands: the line edit inside the key sequence edit.
    void clickRecorder() { QTest::mouseClick(edit()->findChild<QLineEdit*>(), Qt::LeftButton); }
};

} // namespace

// Each slot builds its own registry and recorder, so no state passes from one test or data row to
// the next.
class TestShortcutRecorder : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // No window is shown here: the stored combination has to be present straight after
    // construction, without a show or focus event, and construction alone must not suspend the
    // grabs.
    void showsTheStoredCombination() {
        FakeShortcutRegistry registry;
        registry.recorded[name] = seq("Ctrl+Alt+P");
        ShortcutRecorder recorder(registry, name);
        QCOMPARE(recorder.shortcutName(), name);
        QCOMPARE(recorder.keySequence(), seq("Ctrl+Alt+P"));
        auto* text = recorder.findChild<QLineEdit*>();
        QVERIFY(text);
        // The line edit holds the platform's own spelling, so the expected value is converted to
        // NativeText and not compared with the portable string.
        QCOMPARE(text->text(), seq("Ctrl+Alt+P").toString(QKeySequence::NativeText));
        QVERIFY(!recorder.isRecording());
        QVERIFY(!registry.suspended);
    }

    // Follows one full round: focus outside, click, recording with grabs suspended, focus outside
    // again. In an active window setFocus() delivers its events at once, so the checks need no
    // waiting.
    void clickStartsRecordingAndSuspendsGrabs() {
        FakeShortcutRegistry registry;
        registry.recorded[name] = seq("Ctrl+Alt+P");
        Dialog d(registry);
        QVERIFY(d.open());
        QVERIFY(!d.recorder->isRecording());
        d.clickRecorder();
        QVERIFY(d.recorder->isRecording());
        QVERIFY(registry.suspended);
        // Leaving the control cancels and gives the grabs back.
        d.other->setFocus(Qt::TabFocusReason);
        QVERIFY(!d.recorder->isRecording());
        QVERIFY(!registry.suspended);
        // Nothing was pressed, so the store and the display must both be back at the old
        // combination.
        QCOMPARE(registry.recorded.value(name), seq("Ctrl+Alt+P"));
        QCOMPARE(d.recorder->keySequence(), seq("Ctrl+Alt+P"));
    }

    // The focus reason travels as an int and is cast back in the test. The rows cover focus that
    // arrives without a mouse click.
    void keyboardFocusShowsTheCombinationAndSuspendsGrabs_data() {
        QTest::addColumn<int>("reason");
        QTest::newRow("dialog opens") << int(Qt::ActiveWindowFocusReason);
        QTest::newRow("tab") << int(Qt::TabFocusReason);
        QTest::newRow("other") << int(Qt::OtherFocusReason);
    }
    // Separates two states that a click brings about together: focus alone suspends the grabs, but
    // recording has not begun and the stored combination stays on view.
    void keyboardFocusShowsTheCombinationAndSuspendsGrabs() {
        QFETCH(int, reason);
        FakeShortcutRegistry registry;
        registry.recorded[name] = seq("Ctrl+Alt+P");
        Dialog d(registry);
        QVERIFY(d.open());
        d.edit()->setFocus(Qt::FocusReason(reason));
        QVERIFY(!d.recorder->isRecording());
        QCOMPARE(d.recorder->keySequence(), seq("Ctrl+Alt+P"));
        // Focused, it must see the combinations the registry grabs.
        QVERIFY(registry.suspended);
        d.other->setFocus(Qt::TabFocusReason);
        QVERIFY(!registry.suspended);

        // A click on the focused recorder starts it.
        d.edit()->setFocus(Qt::FocusReason(reason));
        // The edit already has focus, so this click brings no focus-in event. Recording has to
        // start from the click itself.
        d.clickRecorder();
        QVERIFY(d.recorder->isRecording());
        QVERIFY(registry.suspended);
    }

    void keyOnAFocusedRecorderRecordsIt() {
        FakeShortcutRegistry registry;
        registry.recorded[name] = seq("Ctrl+Alt+P");
        Dialog d(registry);
        QVERIFY(d.open());
        d.edit()->setFocus(Qt::TabFocusReason);
        // Repeats the stored combination, so the registry looks the same before and after; what
        // this press shows is that the recorder does not stay in recording. The next one,
        // Ctrl+Alt+K, shows that a key on a merely focused recorder is stored.
        QTest::keyClick(d.edit(), Qt::Key_P, Qt::ControlModifier | Qt::AltModifier);
        QVERIFY(!d.recorder->isRecording());
        QCOMPARE(registry.recorded.value(name), seq("Ctrl+Alt+P"));
        QTest::keyClick(d.edit(), Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
        QCOMPARE(registry.recorded.value(name), seq("Ctrl+Alt+K"));
        // Escape on a recorder that is not recording is the dialog's.
        QTest::keyClick(d.edit(), Qt::Key_Escape);
        QVERIFY(!d.dialog.isVisible());
    }

    // Keys with Ctrl, Alt or Meta are taken, and so are function keys, even bare. Shift does not
    // make a letter recordable, yet it stays part of a function key combination: Shift+P is
    // ignored while Shift+F12 is stored.
    void records_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("stored"); // empty: nothing stored, still recording
        QTest::newRow("Ctrl+Alt+P")
            << int(Qt::Key_P) << int(Qt::ControlModifier | Qt::AltModifier) << "Ctrl+Alt+P";
        QTest::newRow("Ctrl+Shift+K")
            << int(Qt::Key_K) << int(Qt::ControlModifier | Qt::ShiftModifier) << "Ctrl+Shift+K";
        // Qt calls the Super key Meta, hence the different spelling in the stored text.
        QTest::newRow("Super+L") << int(Qt::Key_L) << int(Qt::MetaModifier) << "Meta+L";
        QTest::newRow("Alt+1") << int(Qt::Key_1) << int(Qt::AltModifier) << "Alt+1";
        QTest::newRow("F5 alone") << int(Qt::Key_F5) << int(Qt::NoModifier) << "F5";
        QTest::newRow("Shift+F12") << int(Qt::Key_F12) << int(Qt::ShiftModifier) << "Shift+F12";
        QTest::newRow("plain letter") << int(Qt::Key_P) << int(Qt::NoModifier) << "";
        QTest::newRow("Shift+letter") << int(Qt::Key_P) << int(Qt::ShiftModifier) << "";
        // Pressing Ctrl on its own is the first half of a combination, so the recorder has to go
        // on waiting.
        QTest::newRow("modifier alone") << int(Qt::Key_Control) << int(Qt::ControlModifier) << "";
        QTest::newRow("space") << int(Qt::Key_Space) << int(Qt::NoModifier) << "";
    }
    // An empty `stored` selects the branch where the key is ignored and recording goes on;
    // otherwise the key must end the recording and reach the store, the display and the signal
    // alike.
    void records() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, stored);
        FakeShortcutRegistry registry;
        // No row presses Ctrl+Alt+X, so a stored value can't be mistaken for the old one.
        registry.recorded[name] = seq("Ctrl+Alt+X");
        Dialog d(registry);
        QVERIFY(d.open());
        // The spy is made after the dialog has opened, so it counts signals from the recording
        // alone.
        QSignalSpy changed(d.recorder, &ShortcutRecorder::shortcutChanged);
        d.clickRecorder();
        QTest::keyClick(d.edit(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        if (stored.isEmpty()) {
            QVERIFY(d.recorder->isRecording());
            QVERIFY(registry.suspended);
            QCOMPARE(registry.recorded.value(name), seq("Ctrl+Alt+X"));
            QCOMPARE(changed.size(), 0);
            QVERIFY(d.dialog.isVisible());
        } else {
            QVERIFY(!d.recorder->isRecording());
            QCOMPARE(registry.recorded.value(name).toString(QKeySequence::PortableText), stored);
            // A QKeySequence can hold several chords; a recorded one must have exactly one.
            QCOMPARE(registry.recorded.value(name).count(), 1);
            QCOMPARE(d.recorder->keySequence(), registry.recorded.value(name));
            QCOMPARE(changed.size(), 1);
            QCOMPARE(changed[0][0].value<QKeySequence>(), registry.recorded.value(name));
        }
        // The grabs come back once the recorder is left.
        QVERIFY(registry.suspended);
        d.other->setFocus(Qt::TabFocusReason);
        QVERIFY(!registry.suspended);
        QVERIFY(!d.recorder->isRecording());
    }

    // QKeySequenceEdit on its own gathers successive presses into one sequence, which here would
    // be "Ctrl+A, Ctrl+B". The recorder must finish after the first chord, and since it keeps
    // focus, the second press needs no new click.
    void keepsOneChordOnly() {
        FakeShortcutRegistry registry;
        Dialog d(registry);
        QVERIFY(d.open());
        d.clickRecorder();
        QTest::keyClick(d.edit(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(d.edit(), Qt::Key_B, Qt::ControlModifier);
        // The second combination is a new recording that replaces the first.
        QCOMPARE(registry.recorded.value(name), seq("Ctrl+B"));
        QCOMPARE(d.recorder->keySequence().count(), 1);
        QVERIFY(!d.recorder->isRecording());
    }

    // Sends the same key twice to the same widget. The first Escape ends the recording and must
    // stop there; the second finds the recorder at rest and has to travel on to the dialog, which
    // rejects.
    void escapeCancelsRecordingNotTheDialog() {
        FakeShortcutRegistry registry;
        registry.recorded[name] = seq("Ctrl+Alt+P");
        Dialog d(registry);
        QVERIFY(d.open());
        QSignalSpy changed(d.recorder, &ShortcutRecorder::shortcutChanged);
        d.clickRecorder();
        QVERIFY(d.recorder->isRecording());
        QTest::keyClick(d.edit(), Qt::Key_Escape);
        QVERIFY(!d.recorder->isRecording());
        QVERIFY(d.dialog.isVisible());
        QCOMPARE(registry.recorded.value(name), seq("Ctrl+Alt+P"));
        QCOMPARE(d.recorder->keySequence(), seq("Ctrl+Alt+P"));
        // A cancelled recording is not a change, so listeners hear nothing.
        QCOMPARE(changed.size(), 0);
        // Not recording, Escape is the dialog's again.
        QTest::keyClick(d.edit(), Qt::Key_Escape);
        QVERIFY(!d.dialog.isVisible());
        QCOMPARE(d.dialog.result(), int(QDialog::Rejected));
    }

    // The recorder from the keyboard alone, at rest and while recording.
    void keysOnAFocusedRecorder_data() {
        // The first column is the state before the key and the last two the state after it. An
        // empty `storedAfter` means that the entry was cleared.
        QTest::addColumn<bool>("recordingFirst");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("recordingAfter");
        QTest::addColumn<QString>("storedAfter");
        QTest::newRow("Return starts") << false << int(Qt::Key_Return) << true << "Ctrl+Alt+P";
        QTest::newRow("Enter starts") << false << int(Qt::Key_Enter) << true << "Ctrl+Alt+P";
        QTest::newRow("Space starts") << false << int(Qt::Key_Space) << true << "Ctrl+Alt+P";
        // Clearing by key belongs to a recorder at rest. The last row sends Backspace during a
        // recording and expects Ctrl+Alt+P to survive and the recording to go on.
        QTest::newRow("Backspace clears") << false << int(Qt::Key_Backspace) << false << "";
        QTest::newRow("Delete clears") << false << int(Qt::Key_Delete) << false << "";
        QTest::newRow("Return while recording")
            << true << int(Qt::Key_Return) << true << "Ctrl+Alt+P";
        QTest::newRow("Escape while recording")
            << true << int(Qt::Key_Escape) << false << "Ctrl+Alt+P";
        QTest::newRow("Backspace while recording")
            << true << int(Qt::Key_Backspace) << true << "Ctrl+Alt+P";
    }
    void keysOnAFocusedRecorder() {
        QFETCH(bool, recordingFirst);
        QFETCH(int, key);
        QFETCH(bool, recordingAfter);
        QFETCH(QString, storedAfter);
        FakeShortcutRegistry registry;
        registry.recorded[name] = seq("Ctrl+Alt+P");
        Dialog d(registry);
        QVERIFY(d.open());
        d.edit()->setFocus(Qt::TabFocusReason);
        QVERIFY(!d.recorder->isRecording());
        // Called directly so that the recording begins without any mouse event, with focus already
        // in the edit.
        if (recordingFirst)
            d.recorder->startRecording();
        QTest::keyClick(d.edit(), static_cast<Qt::Key>(key));
        QCOMPARE(d.recorder->isRecording(), recordingAfter);
        // value() gives an empty sequence for a missing entry, and its text is empty too, so one
        // comparison covers both the kept and the cleared rows.
        QCOMPARE(registry.recorded.value(name).toString(QKeySequence::PortableText), storedAfter);
        // Recording or not, none of these keys answers the dialog.
        QVERIFY(d.dialog.isVisible());
        // During a recording the display is left unchecked; at rest it must agree with the store.
        if (!recordingAfter)
            QCOMPARE(d.recorder->keySequence().toString(QKeySequence::PortableText), storedAfter);
    }

    void aCombinationHeldElsewhereIsRefused_data() {
        // `holder` is the raw registry name and `message` what the user reads instead:
        // `language_french` turns into "French", while a prompt is described without its
        // identifier.
        QTest::addColumn<QString>("holder");
        QTest::addColumn<QString>("message");
        QTest::newRow("Switch Language") << "switchLanguage"
                                         << "Already used for Switch Language";
        QTest::newRow("a language") << "language_french"
                                    << "Already used for French";
        // Names the recorder knows only through the registry.
        QTest::newRow("a prompt") << "prompt_0E6E0F1C-5B2A-4C3D-9E8F-1A2B3C4D5E6F"
                                  << "Already used for a prompt";
    }
    // Two names compete for Ctrl+Alt+D. The first attempt must leave everything as it was apart
    // from the message; the second, after the holder has let go, must succeed, so a refusal can't
    // be remembered from one attempt to the next.
    void aCombinationHeldElsewhereIsRefused() {
        QFETCH(QString, holder);
        QFETCH(QString, message);
        FakeShortcutRegistry registry;
        registry.recorded[name] = seq("Ctrl+Alt+P");
        registry.recorded[holder] = seq("Ctrl+Alt+D");
        Dialog d(registry);
        QVERIFY(d.open());
        d.clickRecorder();
        QTest::keyClick(d.edit(), Qt::Key_D, Qt::ControlModifier | Qt::AltModifier);
        // Not stored, the old one shown, and the line under it says why.
        QCOMPARE(registry.recorded.value(name), seq("Ctrl+Alt+P"));
        QCOMPARE(d.recorder->keySequence(), seq("Ctrl+Alt+P"));
        QCOMPARE(d.recorder->conflictText(), message);
        auto* line = d.recorder->findChild<QLabel*>("conflictLabel");
        QVERIFY(line && line->isVisible());
        // geometry() is relative to the parent, so this comparison needs the label and the edit to
        // share one.
        QVERIFY(line->geometry().top() >= d.edit()->geometry().bottom());

        // Once the other name lets go, the same keys are taken.
        registry.setShortcut(holder, std::nullopt);
        d.clickRecorder();
        QTest::keyClick(d.edit(), Qt::Key_D, Qt::ControlModifier | Qt::AltModifier);
        QCOMPARE(registry.recorded.value(name), seq("Ctrl+Alt+D"));
        QCOMPARE(d.recorder->conflictText(), QString());
        // The label pointer from the first attempt is used again, so the recorder has to hide the
        // label and not delete it.
        QVERIFY(!line->isVisible());
    }

    // Covers two ways of learning about a change: at once through the registry's change handlers,
    // and by reading the store again when the widget is shown.
    void showsChangesMadeElsewhere() {
        FakeShortcutRegistry registry;
        registry.recorded[name] = seq("Ctrl+Alt+P");
        Dialog d(registry);
        QVERIFY(d.open());
        // Another window records a new combination through the registry.
        registry.setShortcut(name, seq("Ctrl+Alt+N"));
        QCOMPARE(d.recorder->keySequence(), seq("Ctrl+Alt+N"));
        // Stored behind its back while hidden: shown again, it shows the store.
        d.dialog.hide();
        // Writing to the map directly runs no change handler, so showing the dialog again is the
        // recorder's one chance to catch up.
        registry.recorded[name] = seq("Ctrl+Alt+H");
        QVERIFY(d.open());
        QCOMPARE(d.recorder->keySequence(), seq("Ctrl+Alt+H"));
    }

    // Clearing removes the entry instead of storing an empty sequence, while the signal does carry
    // an empty one. With nothing left to clear, the button turns itself off.
    void clearButtonClears() {
        FakeShortcutRegistry registry;
        registry.recorded[name] = seq("Ctrl+Alt+P");
        Dialog d(registry);
        QVERIFY(d.open());
        QSignalSpy changed(d.recorder, &ShortcutRecorder::shortcutChanged);
        auto* clear = d.recorder->findChild<QToolButton*>(QStringLiteral("clearButton"));
        QVERIFY(clear);
        QVERIFY(clear->isEnabled());
        QTest::mouseClick(clear, Qt::LeftButton);
        QVERIFY(!registry.recorded.contains(name));
        QVERIFY(d.recorder->keySequence().isEmpty());
        QCOMPARE(changed.size(), 1);
        QVERIFY(changed[0][0].value<QKeySequence>().isEmpty());
        QVERIFY(!clear->isEnabled());
        QVERIFY(d.dialog.isVisible());
    }

    void clearWhileRecordingEndsRecording() {
        FakeShortcutRegistry registry;
        registry.recorded[name] = seq("Ctrl+Alt+P");
        Dialog d(registry);
        QVERIFY(d.open());
        d.clickRecorder();
        QVERIFY(registry.suspended);
        // click() sends no mouse press and moves no focus, so the recording has to end through the
        // clearing itself and not through lost focus.
        d.recorder->findChild<QToolButton*>(QStringLiteral("clearButton"))->click();
        QVERIFY(!d.recorder->isRecording());
        QVERIFY(!registry.recorded.contains(name));
        d.other->setFocus(Qt::TabFocusReason);
        QVERIFY(!registry.suspended);
    }

    void destroyedWhileRecordingResumesGrabs() {
        FakeShortcutRegistry registry;
        {
            // The inner scope destroys the dialog while it is still recording and before the
            // registry goes. The destructor path must resume the grabs, because no later focus
            // event can come from a recorder that is gone.
            Dialog d(registry);
            QVERIFY(d.open());
            d.clickRecorder();
            QVERIFY(registry.suspended);
        }
        QVERIFY(!registry.suspended);
    }

    // Each window that shows recorders adds a change handler per recorder;
    // closing it takes them away again, so they never pile up, and the
    // handlers of recorders still open keep working.
    void handlersGoWithTheirRecorder_data() {
        // In the first row the registry's own combination changes and is shown; in the second the
        // desktop decides, and the recorder shows the trigger text it reports.
        QTest::addColumn<bool>("desktopOwnsTriggers");
        QTest::newRow("own grabs") << false;
        QTest::newRow("desktop's triggers") << true;
    }
    void handlersGoWithTheirRecorder() {
        QFETCH(bool, desktopOwnsTriggers);
        FakeShortcutRegistry registry;
        registry.desktopOwnsTriggers = desktopOwnsTriggers;
        int kept = 0;
        registry.addChangeHandler([&kept] { ++kept; });
        // Taken after the counting handler was added and before `stays`, so `before` covers
        // everything except the recorders.
        const qsizetype before = registry.changeHandlers.size();
        ShortcutRecorder stays(registry, name);
        // The two recorders belong to `window` and go with it at the end of each round. Inside the
        // loop the count is `before` plus `stays` plus these two. If both left their handlers
        // behind, the second round would already see before + 5.
        for (int opened = 0; opened < 20; ++opened) {
            QDialog window;
            new ShortcutRecorder(registry, name, &window);
            new ShortcutRecorder(registry, QStringLiteral("switchLanguage"), &window);
            QCOMPARE(registry.changeHandlers.size(), before + 3);
        }
        QCOMPARE(registry.changeHandlers.size(), before + 1);

        if (desktopOwnsTriggers)
            registry.setDesktopTrigger(name, QStringLiteral("Meta+Shift+P"));
        else
            registry.setShortcut(name, seq("Ctrl+Alt+K"));
        // The counting handler was added before all the recorders, so this also shows that
        // removing theirs neither dropped nor doubled it.
        QCOMPARE(kept, 1);
        // `stays` has not been shown, so its text can have changed only through its change
        // handler.
        QCOMPARE(stays.shownText(), desktopOwnsTriggers ? QStringLiteral("Meta+Shift+P")
                                                        : seq("Ctrl+Alt+K").toString());
    }

    void fitsItsFrame() {
        FakeShortcutRegistry registry;
        registry.recorded[name] = seq("Ctrl+Alt+Shift+P");
        QWidget host;
        host.resize(300, 100);
        ShortcutRecorder recorder(registry, name, &host);
        // The host has no layout, so the recorder keeps exactly this size. `frame` below starts at
        // 0,0 because the children's geometry is measured inside the recorder, not in the host.
        recorder.setGeometry(10, 10, 150, 30);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        const QRect frame(0, 0, 150, 30);
        auto* edit = recorder.findChild<QKeySequenceEdit*>();
        auto* clear = recorder.findChild<QToolButton*>(QStringLiteral("clearButton"));
        QVERIFY(frame.contains(edit->geometry()));
        QVERIFY(frame.contains(clear->geometry()));
        QVERIFY(!edit->geometry().intersects(clear->geometry()));
        // Of the 150 pixels at most 40 are left for the clear button and the spacing, so that a
        // combination with three modifiers has room.
        QVERIFY(edit->width() >= 110);
        QVERIFY(edit->isVisible() && clear->isVisible());
    }
};

// The .moc include that follows is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestShortcutRecorder)
#include "test_shortcut_recorder.moc"
