#include "../dialogs/dialog_test_support.h"
#include "fakes/hand_edit.h"
#include "fakes/menu_lookup.h"
#include "platform/linux/xcb_shortcut_registry.h"

using namespace testing;

Q_DECLARE_METATYPE(EditorSave)

// A shortcut typed into the [shortcuts] group while the program runs is
// grabbed on the X server and named in the menu, with nothing else done.
class TestHandEditsDesktop : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void handTypedShortcutIsGrabbed_data() {
        QTest::addColumn<EditorSave>("how");
        QTest::newRow("written in place") << EditorSave::inPlace;
        QTest::newRow("renamed over") << EditorSave::renameOver;
    }
    void handTypedShortcutIsGrabbed() {
        QFETCH(EditorSave, how);
        FakeDesktop fake;
        XcbShortcutRegistry registry(*fake.preferences);
        QVERIFY(registry.grabsKeys());
        DesktopSwaps swaps;
        swaps.shortcuts = &registry;
        auto delegate = fake.makeDelegate(swaps);
        launch(*delegate, fake);
        delegate->registerShortcuts();
        QVERIFY(registry.grabbedNames().isEmpty());

        QVERIFY(handEdit(fake.preferencesPath(), "shortcuts/processText", "Ctrl+Alt+F7", how));
        QTRY_COMPARE_WITH_TIMEOUT(registry.grabbedNames(), QStringList{"processText"}, 10000);
        const QString title = "Process Clipboard (" +
                              ShortcutRegistry::displayText(QKeySequence("Ctrl+Alt+F7")) + ")";
        QTRY_VERIFY_WITH_TIMEOUT(findItem(fake.statusItem.menu(), title), 10000);

        // Cleared by hand: the key goes back to the other programs.
        QVERIFY(handEdit(fake.preferencesPath(), "shortcuts/processText", "", how));
        QTRY_VERIFY_WITH_TIMEOUT(registry.grabbedNames().isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(findItem(fake.statusItem.menu(), "Process Clipboard (Not Set)"),
                                 10000);
        delegate.reset();
    }
};

QTEST_MAIN(TestHandEditsDesktop)
#include "test_hand_edits_desktop.moc"
