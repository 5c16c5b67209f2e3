/*
 * Drives the X11 shortcut registry with real key presses and checks which handlers run and which
 * combinations the server holds for it. One registry serves the whole run, and before each test
 * processText is recorded as Ctrl+Alt+P again and the counts are cleared. Handlers count into one
 * shared map, while a separate probe program tells whether a combination is free for others. Key
 * events arrive asynchronously, so a test that expects nothing to fire sends the barrier shortcut
 * afterwards and waits for it. That works only while barrier is recorded, listened to and not
 * suspended.
 */
#include "core/log.h"
#include "fakes/desktop_support.h"
#include "fakes/log_capture.h"
#include "platform/linux/qsettings_preferences.h"
#include "platform/linux/xcb_keys.h"
#include "platform/linux/xcb_shortcut_registry.h"
#include "widgets/shortcut_recorder.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QGuiApplication>
#include <QKeySequenceEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace {

using desktop_support::xdotool;

QKeySequence seq(const char* portable) {
    return QKeySequence::fromString(QString::fromLatin1(portable), QKeySequence::PortableText);
}

// What another program gets when it tries the same combination now.
QString probe(const QString& combination) {
    // The probe has to be a process of its own: X refuses a key grab only when a different client
    // holds the combination. "grabbed" therefore means the registry does not hold it, "taken" that
    // somebody does.
    const desktop_support::Finished f =
        desktop_support::run(QStringLiteral(X_GRAB_PROBE), {combination}, {}, 10000);
    // A crashed probe falls through and returns whatever it printed, so the caller's comparison
    // shows that text.
    if (!f.ok && !f.crashed)
        return QStringLiteral("probe hung");
    return QString::fromUtf8(f.out).trimmed();
}

// Qt owns this connection, so it must not be closed here. The interface exists only on the xcb
// platform, which initTestCase checks before anything calls this.
xcb_connection_t* connection() {
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

xcb_window_t rootWindow() {
    return xcb_setup_roots_iterator(xcb_get_setup(connection())).data->root;
}

// Asks the server rather than Qt, so a lock toggled by xdotool shows even when no window of ours
// has focus. The mask holds button bits too, so callers pick out the bits they want. A failed
// query gives 0, which reads as no lock on.
std::uint16_t modifierState() {
    xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(
        connection(), xcb_query_pointer(connection(), rootWindow()), nullptr);
    const std::uint16_t mask = reply ? reply->mask : 0;
    std::free(reply);
    return mask;
}

// Counts the presses of one key that reach the root window: a held key's
// auto-repeat shows here as further presses.
struct PressCounter : QAbstractNativeEventFilter {
    // X key codes start at 8, so 0 matches no key until initTestCase sets the real one.
    std::uint8_t keycode = 0;
    int presses = 0;
    // Returns false on each path: the filter only watches, and the events must still get through
    // to the rest of the application.
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t")
            return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        // The top bit marks events made by SendEvent; masking it off leaves the plain event type.
        if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
            auto* key = static_cast<xcb_key_press_event_t*>(message);
            if (key->detail == keycode)
                ++presses;
        }
        return false;
    }
};

} // namespace

// A failed check inside barrier() returns from barrier() only. The macro looks at the result and
// leaves the calling test as well, which is why it can be used only in functions returning void.
#define BARRIER()                                                                                  \
    do {                                                                                           \
        barrier();                                                                                 \
        if (QTest::currentTestFailed())                                                            \
            return;                                                                                \
    } while (false)

// The registry against a real X server (Xvfb), keys pressed with xdotool.
class TestXcbShortcuts : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    // Declared before the registry, which stores its shortcuts through it, so that it is destroyed
    // after the registry.
    std::unique_ptr<QSettingsPreferences> preferences;
    std::unique_ptr<XcbShortcutRegistry> registry;
    // Runs per shortcut name. A name that has not fired is absent and reads as 0.
    QMap<QString, int> fired;
    // Filled by capture, so it is declared first and outlives it.
    QStringList log;
    std::optional<LogCapture> capture;
    PressCounter counter;
    // Loaded once in initTestCase. It gives the key code of P and the modifier bit NumLock has on
    // this server.
    nuvrel::x11::KeyboardLayout layout;

    // The name is captured by value because the handler outlives this call. Handlers add up, so
    // listening twice to one name would count each press twice.
    void listen(const QString& name) {
        registry->addKeyUpHandler(name, [this, name] { ++fired[name]; });
    }

    // Every key event sent before this one has been handled once the
    // barrier shortcut fired.
    void barrier() {
        // Compares with the count before the press, so the barrier can be used several times in
        // one test: with 2 runs so far it waits for 3.
        const int before = fired.value(QStringLiteral("barrier"));
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+b")});
        QTRY_COMPARE_WITH_TIMEOUT(fired.value(QStringLiteral("barrier")), before + 1, 10000);
    }

private Q_SLOTS:
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        capture.emplace(log);
        preferences = std::make_unique<QSettingsPreferences>(dir.path() + "/nuvrel/nuvrel.conf");
        registry = std::make_unique<XcbShortcutRegistry>(*preferences);
        QVERIFY(registry->grabsKeys());
        // A grab needs both a recorded combination and a handler, in either order. barrier is
        // recorded first and then listened to; processText gets its handler here and its
        // combination in init().
        registry->setShortcut(QStringLiteral("barrier"), seq("Ctrl+Alt+B"));
        listen(QStringLiteral("barrier"));
        listen(QStringLiteral("processText"));
        QVERIFY(registry->grabbedNames().contains(QStringLiteral("barrier")));

        // The key code is looked up in the server's keymap, so the counter follows the key that
        // produces P there.
        layout.load(connection());
        const auto grabs = layout.grabsFor(QKeyCombination(Qt::Key_P));
        QVERIFY(!grabs.isEmpty());
        counter.keycode = grabs.first().keycode;
        // The application does not take ownership of the filter, so cleanupTestCase has to remove
        // it before the member is destroyed.
        QCoreApplication::instance()->installNativeEventFilter(&counter);
    }

    void cleanupTestCase() {
        QCoreApplication::instance()->removeNativeEventFilter(&counter);
        // The registry goes before the capture, so anything it logs while shutting down is still
        // caught.
        registry.reset();
        capture.reset();
    }

    void init() {
        // Tests change or clear this shortcut, so it is recorded anew each time. The log is
        // emptied after that, which keeps messages from this step out of the test's counts.
        registry->setShortcut(QStringLiteral("processText"), seq("Ctrl+Alt+P"));
        fired.clear();
        log.clear();
        counter.presses = 0;
    }

    // A failed row must not leave a lock on for the next ones.
    void cleanup() {
        // The lock keys toggle, so each is pressed only when its bit is set; pressing blindly
        // would turn a lock on.
        if (modifierState() & layout.numLockMask())
            xdotool({QStringLiteral("key"), QStringLiteral("Num_Lock")});
        if (modifierState() & XCB_MOD_MASK_LOCK)
            xdotool({QStringLiteral("key"), QStringLiteral("Caps_Lock")});
        QTRY_COMPARE(modifierState() & (layout.numLockMask() | XCB_MOD_MASK_LOCK), 0);
    }

    void unrecordedNameIsNotGrabbed() {
        registry->setShortcut(QStringLiteral("processText"), std::nullopt);
        QVERIFY(!registry->grabbedNames().contains(QStringLiteral("processText")));
        QCOMPARE(probe(QStringLiteral("Ctrl+Alt+P")), QStringLiteral("grabbed"));
        // A recorded name nobody listens to takes nothing from other programs.
        registry->setShortcut(QStringLiteral("nobodyListens"), seq("Ctrl+Alt+N"));
        QCOMPARE(probe(QStringLiteral("Ctrl+Alt+N")), QStringLiteral("grabbed"));
        registry->setShortcut(QStringLiteral("nobodyListens"), std::nullopt);
    }

    void firesOncePerPress_data() {
        QTest::addColumn<QString>("lock");      // xdotool key name toggled around the press
        QTest::addColumn<QStringList>("steps"); // xdotool commands, ';' between arguments
        QTest::addColumn<bool>("held");         // wait for auto-repeat between the steps
        QTest::newRow("click") << "" << QStringList{"key;ctrl+alt+p"} << false;
        // Splitting at ';' turns the first step into "xdotool keydown ctrl+alt+p", which leaves
        // the keys down until the second step.
        QTest::newRow("held until auto-repeat")
            << "" << QStringList{"keydown;ctrl+alt+p", "keyup;p;alt;ctrl"} << true;
        // Here P is released when Ctrl and Alt are already up, so its release event no longer
        // carries the modifiers of the shortcut.
        QTest::newRow("modifiers let go first")
            << "" << QStringList{"keydown;ctrl+alt+p", "keyup;ctrl;alt", "keyup;p"} << false;
        // X matches the modifiers of a grab exactly, and an active lock adds its own bit. The
        // shortcut must fire regardless.
        QTest::newRow("NumLock on") << "Num_Lock" << QStringList{"key;ctrl+alt+p"} << false;
        QTest::newRow("CapsLock on") << "Caps_Lock" << QStringList{"key;ctrl+alt+p"} << false;
        QTest::newRow("NumLock on, held")
            << "Num_Lock" << QStringList{"keydown;ctrl+alt+p", "keyup;p;alt;ctrl"} << true;
    }
    void firesOncePerPress() {
        QFETCH(QString, lock);
        QFETCH(QStringList, steps);
        QFETCH(bool, held);
        // For rows without a lock this yields the CapsLock bit, which is then not used.
        const std::uint16_t lockMask = lock == QLatin1String("Num_Lock")
                                           ? layout.numLockMask()
                                           : std::uint16_t(XCB_MOD_MASK_LOCK);
        if (!lock.isEmpty()) {
            // The key toggles, so the lock has to start off for the press below to turn it on.
            QCOMPARE(modifierState() & lockMask, 0);
            xdotool({QStringLiteral("key"), lock});
            QTRY_VERIFY(modifierState() & lockMask);
        }
        for (int i = 0; i < steps.size(); ++i) {
            QVERIFY(xdotool(steps[i].split(QLatin1Char(';'))));
            if (held && i == 0) {
                // Held long enough for the server to repeat the key.
                QTRY_VERIFY_WITH_TIMEOUT(counter.presses >= 3, 15000);
                // By default X repeats a held key as release and press pairs. A count of 0 after
                // three presses shows that none of those releases was taken for the real key-up.
                QCOMPARE(fired.value(QStringLiteral("processText")), 0);
            }
        }
        QTRY_COMPARE(fired.value(QStringLiteral("processText")), 1);
        // The wait above ends at the first run; a surplus second one would be handled before the
        // barrier and show in the next check.
        BARRIER();
        QCOMPARE(fired.value(QStringLiteral("processText")), 1);
    }

    void otherCombinationsDoNotFire_data() {
        QTest::addColumn<QString>("keys");
        QTest::newRow("without alt") << "ctrl+p";
        QTest::newRow("extra shift") << "ctrl+alt+shift+p";
        QTest::newRow("other letter") << "ctrl+alt+o";
        QTest::newRow("plain") << "p";
    }
    void otherCombinationsDoNotFire() {
        QFETCH(QString, keys);
        xdotool({QStringLiteral("key"), keys});
        BARRIER();
        QCOMPARE(fired.value(QStringLiteral("processText")), 0);
    }

    void changingReleasesTheOldGrab() {
        QCOMPARE(probe(QStringLiteral("Ctrl+Alt+P")), QStringLiteral("taken"));
        registry->setShortcut(QStringLiteral("processText"), seq("Ctrl+Alt+O"));
        QCOMPARE(probe(QStringLiteral("Ctrl+Alt+P")), QStringLiteral("grabbed"));
        QCOMPARE(probe(QStringLiteral("Ctrl+Alt+O")), QStringLiteral("taken"));
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+p")});
        BARRIER();
        QCOMPARE(fired.value(QStringLiteral("processText")), 0);
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+o")});
        QTRY_COMPARE(fired.value(QStringLiteral("processText")), 1);

        registry->setShortcut(QStringLiteral("processText"), std::nullopt);
        QCOMPARE(probe(QStringLiteral("Ctrl+Alt+O")), QStringLiteral("grabbed"));
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+o")});
        BARRIER();
        // Still the 1 from the press before clearing.
        QCOMPARE(fired.value(QStringLiteral("processText")), 1);
    }

    void removedNameLetsGoOfEverything() {
        const QString name = QStringLiteral("prompt_0F8FAD5B-D9CB-469F-A165-70867728950E");
        registry->setShortcut(name, seq("Ctrl+Alt+J"));
        listen(name);
        QCOMPARE(probe(QStringLiteral("Ctrl+Alt+J")), QStringLiteral("taken"));
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+j")});
        QTRY_COMPARE(fired.value(name), 1);

        registry->removeShortcut(name);

        // Removal has to reach three places: the registry's record, the stored setting and the
        // grab on the server.
        QVERIFY(!registry->shortcut(name));
        QVERIFY(!preferences->value(QStringLiteral("shortcuts/") + name).isValid());
        QVERIFY(!registry->grabbedNames().contains(name));
        QCOMPARE(probe(QStringLiteral("Ctrl+Alt+J")), QStringLiteral("grabbed"));
        // Recorded again, nobody listens: the old handler is gone.
        registry->setShortcut(name, seq("Ctrl+Alt+J"));
        QCOMPARE(probe(QStringLiteral("Ctrl+Alt+J")), QStringLiteral("grabbed"));
        registry->removeShortcut(name);
        // The other names keep theirs.
        BARRIER();
        QCOMPARE(fired.value(name), 1);
    }

    void suspendedWhileRecording() {
        registry->setSuspended(true);
        QCOMPARE(probe(QStringLiteral("Ctrl+Alt+P")), QStringLiteral("grabbed"));
        // Suspending drops the barrier's grab too, so BARRIER() would time out until the registry
        // is resumed.
        QCOMPARE(probe(QStringLiteral("Ctrl+Alt+B")), QStringLiteral("grabbed"));
        // Recorded while suspended: stored, grabbed only afterwards.
        registry->setShortcut(QStringLiteral("processText"), seq("Ctrl+Alt+K"));
        QCOMPARE(probe(QStringLiteral("Ctrl+Alt+K")), QStringLiteral("grabbed"));
        registry->setSuspended(false);
        QCOMPARE(probe(QStringLiteral("Ctrl+Alt+K")), QStringLiteral("taken"));
        QCOMPARE(probe(QStringLiteral("Ctrl+Alt+B")), QStringLiteral("taken"));
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+k")});
        QTRY_COMPARE(fired.value(QStringLiteral("processText")), 1);
    }

    void combinationHeldByAnotherProgramIsReported() {
        QProcess holder;
        holder.start(QStringLiteral(X_GRAB_PROBE),
                     {QStringLiteral("Ctrl+Alt+G"), QStringLiteral("hold")});
        QVERIFY(holder.waitForReadyRead(10000));
        // The holder prints this once it has the combination, so reading it first makes sure the
        // registry comes second.
        QCOMPARE(QString::fromUtf8(holder.readLine()).trimmed(), QStringLiteral("grabbed"));

        registry->setShortcut(QStringLiteral("processText"), seq("Ctrl+Alt+G"));
        const QString expected = QStringLiteral(
            "Shortcut \"processText\" (Ctrl+Alt+G) could not be registered: another program "
            "already uses that combination");
        QCOMPARE(log.count(expected), 1);
        QVERIFY(!registry->grabbedNames().contains(QStringLiteral("processText")));
        // More handlers do not repeat the report.
        registry->addKeyUpHandler(QStringLiteral("processText"), [] {});
        QCOMPARE(log.count(expected), 1);
        // Not fatal: the other shortcuts go on working.
        BARRIER();

        // Closing its input lets the holder end. Waiting for the exit matters, as its grab lasts
        // until its connection is gone.
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(10000));
        // Recorded again once the other program let go, it is taken.
        registry->setShortcut(QStringLiteral("processText"), seq("Ctrl+Alt+G"));
        QVERIFY(registry->grabbedNames().contains(QStringLiteral("processText")));
        QCOMPARE(log.count(expected), 1);
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+g")});
        QTRY_COMPARE(fired.value(QStringLiteral("processText")), 1);
    }

    void sameCombinationForTwoNames() {
        registry->setShortcut(QStringLiteral("toggleMonitoring"), seq("Ctrl+Alt+P"));
        listen(QStringLiteral("toggleMonitoring"));
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+p")});
        QTRY_COMPARE(fired.value(QStringLiteral("toggleMonitoring")), 1);
        QCOMPARE(fired.value(QStringLiteral("processText")), 1);
        // Clearing one keeps the other's grab.
        registry->setShortcut(QStringLiteral("toggleMonitoring"), std::nullopt);
        // Both names share one combination, so the grab must stay until the last of them gives it
        // up.
        QCOMPARE(probe(QStringLiteral("Ctrl+Alt+P")), QStringLiteral("taken"));
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+p")});
        QTRY_COMPARE(fired.value(QStringLiteral("processText")), 2);
        BARRIER();
        QCOMPARE(fired.value(QStringLiteral("toggleMonitoring")), 1);
    }

    void shiftedAndFunctionKeys_data() {
        QTest::addColumn<QString>("recorded");
        QTest::addColumn<QString>("keys");
        QTest::newRow("F-key alone") << "F9"
                                     << "F9";
        QTest::newRow("Ctrl+Shift+letter") << "Ctrl+Shift+L"
                                           << "ctrl+shift+l";
        // Qt's portable name for the Super key is Meta, while xdotool calls it super.
        QTest::newRow("Super") << "Meta+J"
                               << "super+j";
        QTest::newRow("punctuation") << "Ctrl+Alt+,"
                                     << "ctrl+alt+comma";
    }
    void shiftedAndFunctionKeys() {
        QFETCH(QString, recorded);
        QFETCH(QString, keys);
        registry->setShortcut(QStringLiteral("processText"),
                              QKeySequence::fromString(recorded, QKeySequence::PortableText));
        QVERIFY(registry->grabbedNames().contains(QStringLiteral("processText")));
        xdotool({QStringLiteral("key"), keys});
        QTRY_COMPARE(fired.value(QStringLiteral("processText")), 1);
        BARRIER();
        QCOMPARE(fired.value(QStringLiteral("processText")), 1);
    }

    // The recorder takes the very combination the registry grabs, typed on
    // the real keyboard, then the grab is back.
    void recorderReRecordsAGrabbedCombination() {
        QWidget window;
        window.resize(200, 60);
        // Created after the window, so it is destroyed first and leaves its parent's child list;
        // the other way round the window would delete an object on the stack.
        ShortcutRecorder recorder(*registry, QStringLiteral("processText"), &window);
        recorder.setGeometry(10, 10, 150, 30);
        auto* elsewhere = new QWidget(&window);
        elsewhere->setFocusPolicy(Qt::StrongFocus);
        elsewhere->setGeometry(10, 45, 10, 10);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        // Real key presses go to the window with the input focus, so recording can start only once
        // this one is active.
        QTRY_VERIFY(window.isActiveWindow());
        auto* edit = recorder.findChild<QKeySequenceEdit*>();
        // xdotool moves the real pointer, so it needs screen coordinates.
        const QPoint centre = edit->mapToGlobal(edit->rect().center());
        const auto click = [&] {
            xdotool({QStringLiteral("mousemove"), QString::number(centre.x()),
                     QString::number(centre.y()), QStringLiteral("click"), QStringLiteral("1")});
        };

        click();
        QTRY_VERIFY(recorder.isRecording());
        // With the grabs still active, the combination typed next would go to the registry instead
        // of the recorder.
        QVERIFY(registry->isSuspended());
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+p")});
        QTRY_VERIFY(!recorder.isRecording());
        QCOMPARE(registry->shortcut(QStringLiteral("processText")),
                 std::optional(seq("Ctrl+Alt+P")));
        QCOMPARE(fired.value(QStringLiteral("processText")), 0);
        // Focused, the recorder keeps the grabs suspended; leaving it gives them back.
        QVERIFY(registry->isSuspended());
        elsewhere->setFocus(Qt::TabFocusReason);
        QVERIFY(!registry->isSuspended());
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+p")});
        QTRY_COMPARE(fired.value(QStringLiteral("processText")), 1);

        click();
        QTRY_VERIFY(recorder.isRecording());
        // Escape ends recording and is not recorded itself: the old combination stays and the
        // window remains open.
        xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
        QTRY_VERIFY(!recorder.isRecording());
        QVERIFY(window.isVisible());
        QCOMPARE(registry->shortcut(QStringLiteral("processText")),
                 std::optional(seq("Ctrl+Alt+P")));

        click();
        QTRY_VERIFY(recorder.isRecording());
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+y")});
        QTRY_VERIFY(!recorder.isRecording());
        QCOMPARE(registry->shortcut(QStringLiteral("processText")),
                 std::optional(seq("Ctrl+Alt+Y")));
        elsewhere->setFocus(Qt::TabFocusReason);
        QCOMPARE(probe(QStringLiteral("Ctrl+Alt+P")), QStringLiteral("grabbed"));
        QCOMPARE(probe(QStringLiteral("Ctrl+Alt+Y")), QStringLiteral("taken"));
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+y")});
        // One run from Ctrl+Alt+P after the first recording, one from Ctrl+Alt+Y now.
        QTRY_COMPARE(fired.value(QStringLiteral("processText")), 2);
    }
};

// With Qt Widgets linked in, this creates a QApplication, which the recorder test needs for its
// widgets.
QTEST_MAIN(TestXcbShortcuts)
#include "test_xcb_shortcuts.moc"
