#include "platform/linux/qsettings_preferences.h"
#include "platform/linux/xcb_keys.h"
#include "platform/linux/xcb_shortcut_registry.h"

#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <xcb/xcb.h>
#include <xcb/xtest.h>
// xkb.h names a struct member `explicit`, a keyword in C++.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <memory>

namespace {

// Xvfb's keyboard uses the evdev key codes, and setxkbmap keeps them: these
// are the physical keys, whatever the layout makes of them.
constexpr std::uint8_t keyControl = 37;
constexpr std::uint8_t keyAlt = 64;
constexpr std::uint8_t keyP = 33;     // З on ru, π on gr, פ on il
constexpr std::uint8_t keyZ = 52;     // Y on de
constexpr std::uint8_t keyY = 29;     // Z on de
constexpr std::uint8_t keyHome = 110; // the same in every layout

QKeySequence seq(const QString& portable) {
    return QKeySequence::fromString(portable, QKeySequence::PortableText);
}

xcb_connection_t* connection() {
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

xcb_window_t rootWindow() {
    return xcb_setup_roots_iterator(xcb_get_setup(connection())).data->root;
}

void fakeKey(std::uint8_t type, std::uint8_t keycode) {
    xcb_test_fake_input(connection(), type, keycode, XCB_CURRENT_TIME, rootWindow(), 0, 0, 0);
}

// Ctrl+Alt+<keycode>, pressed by physical key through XTest: unlike xdotool,
// which looks a symbol up and may switch layouts to reach it, this presses
// exactly the key a user would.
void queueCtrlAlt(std::uint8_t keycode) {
    fakeKey(XCB_KEY_PRESS, keyControl);
    fakeKey(XCB_KEY_PRESS, keyAlt);
    fakeKey(XCB_KEY_PRESS, keycode);
    fakeKey(XCB_KEY_RELEASE, keycode);
    fakeKey(XCB_KEY_RELEASE, keyAlt);
    fakeKey(XCB_KEY_RELEASE, keyControl);
}

void queueLockLayout(int layout) {
    xcb_xkb_latch_lock_state(connection(), XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1,
                             static_cast<xcb_xkb_group_t>(layout), 0, 0, 0);
}

int lockedLayout() {
    auto* reply = xcb_xkb_get_state_reply(
        connection(), xcb_xkb_get_state(connection(), XCB_XKB_ID_USE_CORE_KBD), nullptr);
    const int group = reply ? reply->lockedGroup : -1;
    std::free(reply);
    return group;
}

} // namespace

// Shortcuts on keyboards with more than one layout, against a real X server
// (Xvfb) whose keymap setxkbmap sets.
class TestXcbLayouts : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    std::unique_ptr<QSettingsPreferences> preferences;
    std::unique_ptr<XcbShortcutRegistry> registry;
    QMap<QString, int> fired;

    void listen(const QString& name) {
        registry->addKeyUpHandler(name, [this, name] { ++fired[name]; });
    }

    // Every key event and keyboard change sent before has been handled once
    // Ctrl+Alt+Home fired twice: the first press can still meet the grabs made
    // before a change, the second one only comes after they were redone.
    bool barrier() {
        for (int round = 0; round < 2; ++round) {
            const int before = fired.value(QStringLiteral("barrier"));
            queueCtrlAlt(keyHome);
            xcb_flush(connection());
            if (!QTest::qWaitFor(
                    [&] { return fired.value(QStringLiteral("barrier")) == before + 1; }, 10000)) {
                qWarning("Ctrl+Alt+Home did not fire once (fired %d times)",
                         fired.value(QStringLiteral("barrier")) - before);
                return false;
            }
        }
        return true;
    }

    bool useLayouts(const QString& layouts, int locked) {
        if (QProcess::execute(QStringLiteral("setxkbmap"), {QStringLiteral("-layout"), layouts}) !=
            0) {
            qWarning("setxkbmap failed for %s", qPrintable(layouts));
            return false;
        }
        queueLockLayout(locked);
        xcb_flush(connection());
        if (lockedLayout() != locked) {
            qWarning("the X server did not switch to layout %d", locked);
            return false;
        }
        return barrier();
    }

private Q_SLOTS:
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QCOMPARE(QProcess::execute(QStringLiteral("setxkbmap"), {QStringLiteral("us")}), 0);
        nuvrel::x11::KeyboardLayout layout;
        layout.load(connection());
        const auto grabs = layout.grabsFor(QKeyCombination(Qt::Key_P));
        QCOMPARE(grabs.size(), 1);
        QCOMPARE(grabs.first().keycode, keyP);

        preferences = std::make_unique<QSettingsPreferences>(dir.path() + "/nuvrel/nuvrel.conf");
        registry = std::make_unique<XcbShortcutRegistry>(*preferences);
        QVERIFY(registry->grabsKeys());
        registry->setShortcut(QStringLiteral("barrier"), seq(QStringLiteral("Ctrl+Alt+Home")));
        listen(QStringLiteral("barrier"));
        listen(QStringLiteral("processText"));
    }

    void cleanupTestCase() {
        registry.reset();
        QProcess::execute(QStringLiteral("setxkbmap"), {QStringLiteral("us")});
    }

    void init() { fired.clear(); }

    void keyOfTheLayout_data() {
        QTest::addColumn<QString>("layouts");
        QTest::addColumn<int>("locked"); // the active layout, 0 = the first one
        QTest::addColumn<QString>("shortcut");
        QTest::addColumn<int>("keycode"); // pressed with Ctrl+Alt
        QTest::addColumn<int>("fires");

        QTest::newRow("us: P") << "us" << 0 << "Ctrl+Alt+P" << int(keyP) << 1;
        QTest::newRow("ru,us on ru: P from the P key")
            << "ru,us" << 0 << "Ctrl+Alt+P" << int(keyP) << 1;
        QTest::newRow("ru,us on us: P") << "ru,us" << 1 << "Ctrl+Alt+P" << int(keyP) << 1;
        QTest::newRow("gr,us on gr: P") << "gr,us" << 0 << "Ctrl+Alt+P" << int(keyP) << 1;
        QTest::newRow("il,us on il: P") << "il,us" << 0 << "Ctrl+Alt+P" << int(keyP) << 1;
        QTest::newRow("us,ru,de on de: Z from de's Z key")
            << "us,ru,de" << 2 << "Ctrl+Alt+Z" << int(keyY) << 1;
        QTest::newRow("us,de on us: Z") << "us,de" << 0 << "Ctrl+Alt+Z" << int(keyZ) << 1;
        QTest::newRow("us,de on us: not from Y") << "us,de" << 0 << "Ctrl+Alt+Z" << int(keyY) << 0;
        QTest::newRow("us,de on de: Z from de's Z key")
            << "us,de" << 1 << "Ctrl+Alt+Z" << int(keyY) << 1;
        QTest::newRow("us,de on de: not from de's Y key")
            << "us,de" << 1 << "Ctrl+Alt+Z" << int(keyZ) << 0;
        QTest::newRow("de,us on us: Z") << "de,us" << 1 << "Ctrl+Alt+Z" << int(keyZ) << 1;
    }

    void keyOfTheLayout() {
        QFETCH(QString, layouts);
        QFETCH(int, locked);
        QFETCH(QString, shortcut);
        QFETCH(int, keycode);
        QFETCH(int, fires);

        registry->setShortcut(QStringLiteral("processText"), seq(shortcut));
        QVERIFY(useLayouts(layouts, locked));
        queueCtrlAlt(static_cast<std::uint8_t>(keycode));
        QVERIFY(barrier());
        QCOMPARE(fired.value(QStringLiteral("processText")), fires);
    }

    // A switch of layouts and a press that follows at once: the key is still
    // grabbed as it was for the old layout, but in the new one it makes
    // another letter.
    void pressRightAfterASwitchCountsInTheNewLayout() {
        registry->setShortcut(QStringLiteral("processText"), seq(QStringLiteral("Ctrl+Alt+Z")));
        QVERIFY(useLayouts(QStringLiteral("us,de"), 0));
        queueLockLayout(1);
        queueCtrlAlt(keyZ); // Y on de
        xcb_flush(connection());
        QVERIFY(barrier());
        QCOMPARE(fired.value(QStringLiteral("processText")), 0);

        queueCtrlAlt(keyY); // Z on de
        QVERIFY(barrier());
        QCOMPARE(fired.value(QStringLiteral("processText")), 1);

        // And back.
        queueLockLayout(0);
        xcb_flush(connection());
        QVERIFY(barrier());
        queueCtrlAlt(keyZ);
        QVERIFY(barrier());
        QCOMPARE(fired.value(QStringLiteral("processText")), 2);
    }
};

QTEST_MAIN(TestXcbLayouts)
#include "test_xcb_layouts.moc"
