// The portal registry in this process, against Debian's portal frontend and
// the fake GlobalShortcuts backend: what the menu, the "Text Captured"
// notification and the recorders show when the desktop owns the triggers.

#include "fakes/fake_desktop.h"
#include "platform/linux/portal_or_fallback_shortcuts.h"
#include "platform/linux/portal_shortcut_registry.h"
#include "portal_support.h"
#include "widgets/shortcut_recorder.h"

#include <QLineEdit>
#include <QPushButton>

namespace {

// Milliseconds that one wait may last. The waits end as soon as their condition holds, so a large
// value only slows down a failing run.
constexpr int timeout = 30000;

// Reads the first entry of the status menu. It gives an empty string while the menu has no
// entries, so a retrying comparison can start before the menu is built.
QString processTitle(const FakeDesktop& fake) {
    const auto& items = fake.statusItem.menu().items;
    return items.empty() ? QString() : items.front().title;
}

} // namespace

// Runs the registry inside the test process while the portal frontend and backend are reached over
// the session bus. Answers therefore arrive through the event loop, and most checks on them have
// to wait with the QTRY macros.
class TestPortalRegistry : public QObject {
    Q_OBJECT

    std::unique_ptr<TestPortal> portal;
    std::unique_ptr<FakeDesktop> fake;
    // Built from the preferences that fake holds, so fake has to be there first and is released
    // after it.
    std::unique_ptr<PortalShortcutRegistry> registry;

    // The order matters: the portal is up and the combination is stored before the registry
    // exists, so the registry meets both from its first moment.
    void startAll() {
        portal = std::make_unique<TestPortal>();
        QVERIFY(portal->start(TestPortal::Backend::shortcuts));
        fake = std::make_unique<FakeDesktop>();
        fake->preferences->setValue(QStringLiteral("shortcuts/processText"),
                                    QStringLiteral("Ctrl+Alt+P"));
        registry = std::make_unique<PortalShortcutRegistry>(*fake->preferences,
                                                            QDBusConnection::sessionBus());
    }

private Q_SLOTS:
    void initTestCase() {
        // The tests use the session bus and start portal processes, so they refuse to run outside
        // the prepared test desktop.
        QVERIFY2(qEnvironmentVariable("NUVREL_IN_TEST_DESKTOP") == "1",
                 "run under scripts/test-desktop.sh");
        QVERIFY(QFileInfo::exists(QStringLiteral("/usr/libexec/xdg-desktop-portal")));
    }

    void cleanup() {
        // Released in the reverse order of startAll: first the registry, which uses the other two,
        // then its preferences, and last the portal.
        registry.reset();
        fake.reset();
        portal.reset();
    }

    // Follows one trigger from the desktop to the places a user sees it. The menu title must
    // change by itself when the desktop reports another key, and the notification must name that
    // same key.
    void theMenuAndTheCapturedTextShowTheDesktopsTrigger() {
        startAll();
        const auto delegate = fake->makeDelegate({.shortcuts = registry.get()});
        delegate->applicationDidFinishLaunching();
        QVERIFY(registry->triggersOwnedByDesktop());

        // The stored Ctrl+Alt+P would be shown as it is if the registry used its own setting. The
        // other spelling proves that the text came back from the desktop.
        QTRY_COMPARE_WITH_TIMEOUT(processTitle(*fake),
                                  QStringLiteral("Process Clipboard (Desktop: CTRL+ALT+p)"),
                                  timeout);

        // Plays a user who picks another key in the desktop's settings while the program runs.
        QVERIFY(portal->control(QStringLiteral("ChooseTrigger"),
                                {QStringLiteral("processText"), QStringLiteral("Meta+Shift+E")}));
        QTRY_COMPARE_WITH_TIMEOUT(processTitle(*fake),
                                  QStringLiteral("Process Clipboard (Meta+Shift+E)"), timeout);
        QCOMPARE(registry->displayText(QStringLiteral("processText")),
                 QStringLiteral("Meta+Shift+E"));
        // The stored combination stays what the user recorded.
        QCOMPARE(registry->shortcut(QStringLiteral("processText")),
                 std::optional<QKeySequence>(QKeySequence(QStringLiteral("Ctrl+Alt+P"))));

        // Drops whatever was announced during the start, so the count of 1 below belongs to this
        // announcement alone.
        fake->notifications.requests.clear();
        delegate->announceCapturedText();
        QCOMPARE(fake->notifications.requests.size(), 1);
        QCOMPARE(fake->notifications.requests[0].title, QStringLiteral("Text Captured"));
        QCOMPARE(fake->notifications.requests[0].body,
                 QStringLiteral("Press Meta+Shift+E to enhance this text."));
    }

    void recordersSendTheUserToTheDesktop() {
        startAll();
        registry->addKeyUpHandler(QStringLiteral("processText"), [] {});
        registry->addKeyUpHandler(QStringLiteral("switchLanguage"), [] {});
        // Two names were added in a row, yet one call is expected: names added together are
        // gathered into a single bind.
        QTRY_COMPARE_WITH_TIMEOUT(portal->callsOf(QStringLiteral("BindShortcuts")).size(), 1,
                                  timeout);
        // The backend records a call before its answer gets back here, so the answer's arrival
        // needs a wait of its own.
        QTRY_COMPARE_WITH_TIMEOUT(registry->displayText(QStringLiteral("processText")),
                                  QStringLiteral("Desktop: CTRL+ALT+p"), timeout);

        // Created only after the trigger has arrived, so the field can be compared at once without
        // waiting.
        ShortcutRecorder recorder(*registry, QStringLiteral("processText"));
        recorder.show();
        // Found by object name. A missing child gives null, and the check that follows stops the
        // test before it is used.
        auto* shown = recorder.findChild<QLineEdit*>(QStringLiteral("desktopTrigger"));
        QVERIFY(shown);
        QVERIFY(shown->isReadOnly());
        QCOMPARE(shown->text(), QStringLiteral("Desktop: CTRL+ALT+p"));
        QCOMPARE(recorder.shownText(), QStringLiteral("Desktop: CTRL+ALT+p"));

        // Typing changes nothing: the desktop owns the trigger.
        recorder.startRecording();
        QVERIFY(!recorder.isRecording());
        QTest::keyClick(&recorder, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
        QCOMPARE(registry->shortcut(QStringLiteral("processText")),
                 std::optional<QKeySequence>(QKeySequence(QStringLiteral("Ctrl+Alt+P"))));

        // The desktop's own dialog, through BindShortcuts on a version 1 portal.
        auto* change = recorder.findChild<QPushButton*>(QStringLiteral("changeInSystemSettings"));
        QVERIFY(change);
        QCOMPARE(change->text(), QStringLiteral("Change in System Settings…"));
        QVERIFY(portal->control(QStringLiteral("ChooseTrigger"),
                                {QStringLiteral("processText"), QStringLiteral("Ctrl+Shift+Y")}));
        // The recorder is already open, so this shows that it follows a change made by the desktop
        // and doesn't read the trigger only when created.
        QTRY_COMPARE_WITH_TIMEOUT(shown->text(), QStringLiteral("Ctrl+Shift+Y"), timeout);
        QTest::mouseClick(change, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(portal->callsOf(QStringLiteral("BindShortcuts")).size(), 2,
                                  timeout);
        // Index 1 is the bind caused by the click; index 0 is the one from the start. It must list
        // both names, not only the one this recorder edits.
        const auto asked = shortcutsOf(
            portal->callsOf(QStringLiteral("BindShortcuts"))[1].value(QStringLiteral("shortcuts")));
        QCOMPARE(asked.keys(), (QStringList{"processText", "switchLanguage"}));
    }

    // Names that come after the session are bound into it, under the words
    // given for them, again when those change, and they are among what the
    // desktop's own dialog is asked to show.
    void namesAddedLaterAreBound() {
        startAll();
        const QString later = QStringLiteral("prompt_4B1D0C1E-5A7F-4C3B-9E2D-0F6A8B7C1D2E");
        registry->addKeyUpHandler(QStringLiteral("processText"), [] {});
        // The first bind has to be finished before the new name is added. Otherwise the two could
        // be gathered into one call and the counts below would not hold.
        QTRY_COMPARE_WITH_TIMEOUT(portal->callsOf(QStringLiteral("BindShortcuts")).size(), 1,
                                  timeout);
        QTRY_COMPARE_WITH_TIMEOUT(registry->displayText(QStringLiteral("processText")),
                                  QStringLiteral("Desktop: CTRL+ALT+p"), timeout);

        int ran = 0;
        // The description is set before the handler, so the bind that the handler causes already
        // carries the words.
        registry->setDescription(later, QStringLiteral("Process with Make it terse"));
        registry->addKeyUpHandler(later, [&ran] { ++ran; });
        QTRY_COMPARE_WITH_TIMEOUT(portal->callsOf(QStringLiteral("BindShortcuts")).size(), 2,
                                  timeout);
        auto bound = shortcutsOf(
            portal->callsOf(QStringLiteral("BindShortcuts"))[1].value(QStringLiteral("shortcuts")));
        // All of the session's names: some desktops keep only the last bind's.
        QCOMPARE(bound.keys(), (QStringList{QStringLiteral("processText"), later}));
        QCOMPARE(bound.value(later).value(QStringLiteral("description")).toString(),
                 QStringLiteral("Process with Make it terse"));
        // Activation under the later name must reach the handler added for it, which shows that
        // the name works and isn't merely listed.
        QVERIFY(portal->control(QStringLiteral("Activate"), {later}));
        QTRY_COMPARE_WITH_TIMEOUT(ran, 1, timeout);

        // No handler is added this time: changed words alone are enough to cause the third bind.
        registry->setDescription(later, QStringLiteral("Process with Make it short"));
        QTRY_COMPARE_WITH_TIMEOUT(portal->callsOf(QStringLiteral("BindShortcuts")).size(), 3,
                                  timeout);
        bound = shortcutsOf(
            portal->callsOf(QStringLiteral("BindShortcuts"))[2].value(QStringLiteral("shortcuts")));
        QCOMPARE(bound.value(later).value(QStringLiteral("description")).toString(),
                 QStringLiteral("Process with Make it short"));

        // A version 1 portal opens its dialog through another bind.
        registry->configureInDesktop();
        QTRY_COMPARE_WITH_TIMEOUT(portal->callsOf(QStringLiteral("BindShortcuts")).size(), 4,
                                  timeout);
        bound = shortcutsOf(
            portal->callsOf(QStringLiteral("BindShortcuts"))[3].value(QStringLiteral("shortcuts")));
        // The keys come from a sorted map, so processText stands before the prompt_ name because c
        // sorts before m.
        QCOMPARE(bound.keys(), (QStringList{QStringLiteral("processText"), later}));
    }

    // A portal that holds its name and does not answer: the fallback serves
    // the keys meanwhile, the user hears of it once, and the portal takes
    // over whenever it answers.
    void aSilentPortalIsToldOnceAndTakesOverWhenItAnswers() {
        portal = std::make_unique<TestPortal>();
        QVERIFY(portal->start(TestPortal::Backend::shortcuts));
        // Paused before the registry is built, so not even its first question gets an answer.
        QVERIFY(portal->pause());
        fake = std::make_unique<FakeDesktop>();
        fake->preferences->setValue(QStringLiteral("shortcuts/processText"),
                                    QStringLiteral("Ctrl+Alt+P"));
        registry = std::make_unique<PortalShortcutRegistry>(*fake->preferences,
                                                            QDBusConnection::sessionBus());
        // One second is how long the portal may stay silent before the user is told. As a local
        // object, this is destroyed before cleanup releases the registry and the fallback it
        // refers to.
        PortalOrFallbackShortcuts chosen(*registry, &fake->shortcuts, std::chrono::seconds(1));
        QStringList told;
        chosen.setProblemNotifier([&told](const QString& title, const QString& body) {
            told << title + QStringLiteral(": ") + body;
        });
        int ran = 0;
        chosen.addKeyUpHandler(QStringLiteral("processText"), [&ran] { ++ran; });

        // Checked before any waiting: the fallback has the handler from the start and not only
        // after the second has run out.
        QVERIFY(!chosen.usingPortal());
        QVERIFY(!chosen.triggersOwnedByDesktop());
        QVERIFY(!fake->shortcuts.suspended);
        QCOMPARE(fake->shortcuts.handlers.value(QStringLiteral("processText")).size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(told.size(), 1, timeout);
        QVERIFY2(told[0].startsWith(QStringLiteral("The desktop portal does not answer: ")),
                 qPrintable(told[0]));
        QVERIFY2(told[0].contains(QStringLiteral("\"nuvrel --process\"")), qPrintable(told[0]));
        // The silent portal hasn't been asked for a session, so none is left over when it wakes
        // up.
        QCOMPARE(portal->callsOf(QStringLiteral("CreateSession")).size(), 0);

        QVERIFY(portal->resume());
        QTRY_VERIFY_WITH_TIMEOUT(chosen.usingPortal(), timeout);
        QVERIFY(chosen.triggersOwnedByDesktop());
        // The X grabs are let go: one press must not act twice.
        QVERIFY(fake->shortcuts.suspended);
        QTRY_COMPARE_WITH_TIMEOUT(portal->callsOf(QStringLiteral("CreateSession")).size(), 1,
                                  timeout);
        QTRY_COMPARE_WITH_TIMEOUT(chosen.displayText(QStringLiteral("processText")),
                                  QStringLiteral("Desktop: CTRL+ALT+p"), timeout);
        // The handler was added once, while the fallback served. It must now run through the
        // portal without being added again.
        QVERIFY(portal->control(QStringLiteral("Activate"), {QStringLiteral("processText")}));
        QTRY_COMPARE_WITH_TIMEOUT(ran, 1, timeout);
        // Still one message: the change to the portal is not a problem the user has to be told
        // about.
        QCOMPARE(told.size(), 1);
    }

    void triggersInTheDesktopsFormat_data() {
        QTest::addColumn<QString>("combination");
        QTest::addColumn<QString>("trigger");
        QTest::newRow("letter") << "Ctrl+Alt+P"
                                << "CTRL+ALT+p";
        // Meta becomes LOGO, and the modifiers are put in a fixed order, so SHIFT comes before
        // LOGO although it was typed second.
        QTest::newRow("function key") << "Meta+Shift+F5"
                                      << "SHIFT+LOGO+F5";
        QTest::newRow("digit") << "Ctrl+7"
                               << "CTRL+7";
        QTest::newRow("space") << "Ctrl+Space"
                               << "CTRL+space";
        QTest::newRow("punctuation") << "Alt+,"
                                     << "ALT+comma";
        // When the key has no name the whole trigger is empty. A remainder such as CTRL+ALT+ would
        // not be a valid trigger.
        QTest::newRow("no XDG name") << "Ctrl+Alt+VolumeUp"
                                     << "";
    }
    void triggersInTheDesktopsFormat() {
        QFETCH(QString, combination);
        QFETCH(QString, trigger);
        // A static conversion, so no portal is started. PortableText keeps the parsing independent
        // of the language of the system.
        QCOMPARE(PortalShortcutRegistry::xdgTrigger(
                     QKeySequence::fromString(combination, QKeySequence::PortableText)),
                 trigger);
    }
};

// The recorder is a widget, so the main has to create a full application object.
QTEST_MAIN(TestPortalRegistry)
#include "test_portal_registry.moc"
