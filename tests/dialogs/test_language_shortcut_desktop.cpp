#include "dialog_test_support.h"
#include "fakes/desktop_support.h"
#include "platform/linux/dbus_notification_center.h"
#include "platform/linux/xcb_shortcut_registry.h"
#include "widgets/shortcut_recorder.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScrollArea>

using namespace testing;
using desktop_support::xdotool;

namespace {

bool clickOn(QWidget* w) {
    const QPoint at = w->mapToGlobal(w->rect().center());
    return xdotool(
        {"mousemove", "--sync", QString::number(at.x()), QString::number(at.y()), "click", "1"});
}

QList<QJsonObject> notificationsRecorded() {
    QFile f(qEnvironmentVariable("NUVREL_TEST_TMP") + "/notifications.jsonl");
    QList<QJsonObject> calls;
    if (!f.open(QIODevice::ReadOnly))
        return calls;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (!line.trimmed().isEmpty())
            calls << QJsonDocument::fromJson(line).object();
    return calls;
}

} // namespace

// On a real X server: a language shortcut recorded through the language
// dialog with real key presses, then pressed, switches the language once.
class TestLanguageShortcutDesktop : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void recordThroughTheDialogThenPress() {
        if (!qEnvironmentVariableIsSet("NUVREL_FAKE_NOTIFY"))
            QSKIP("runs under scripts/test-desktop.sh with the fake notification server");
        FakeDesktop fake;
        XcbShortcutRegistry registry(*fake.preferences);
        QVERIFY(registry.grabsKeys());
        DBusNotificationCenter notifications;
        DialogAlerts alerts;
        AppDelegate delegate(fake.desktop(
            {.alerts = &alerts, .notifications = &notifications, .shortcuts = &registry}));
        launch(delegate, fake);
        delegate.registerLanguageShortcuts(); // the last launch step
        QCOMPARE(delegate.selectedLanguageRaw(), QString("English"));

        QString titleAfterSave;
        // 3. Back in the preferences: read the button, close with Escape.
        auto closePreferences = [&](ModalAlert& alert) {
            QWidget* doc = qobject_cast<QScrollArea*>(alert.accessoryView())->widget();
            titleAfterSave = doc->findChild<QPushButton*>("shortcut_2")->text();
            QVERIFY(xdotool({"key", "Escape"}));
        };
        // 2. The shortcut dialog: press the keys, then Save.
        auto record = [&](ModalAlert& alert) {
            auto* recorder = alert.accessoryView()->findChild<ShortcutRecorder*>();
            QVERIFY(recorder);
            QCOMPARE(recorder->shortcutName(), QString("language_french"));
            // The focus starts in the recorder: the user just presses the keys.
            QVERIFY(!recorder->isRecording());
            QVERIFY(recorder->isAncestorOf(QApplication::focusWidget()));
            QVERIFY(xdotool({"key", "ctrl+alt+f"}));
            QTRY_COMPARE(registry.shortcut("language_french").value_or(QKeySequence()),
                         QKeySequence("Ctrl+Alt+F"));
            QVERIFY(!recorder->isRecording());
            // The click is handled while xdotool runs, but the preferences
            // show the new shortcut only once this dialog's loop has ended:
            // they are watched for after it.
            QVERIFY(clickOn(alert.buttons().at(0)));
            whenAlertOpens(closePreferences, 10000, "Language Preferences");
        };
        // 1. The preferences: click French's shortcut button.
        whenAlertOpens(
            [&](ModalAlert& alert) {
                QWidget* doc = qobject_cast<QScrollArea*>(alert.accessoryView())->widget();
                auto* french = doc->findChild<QPushButton*>("shortcut_2");
                QVERIFY(french);
                QCOMPARE(french->text(), QString("Set"));
                whenAlertOpens(record, 10000, "Set Shortcut for French");
                QVERIFY(clickOn(french));
            },
            10000, "Language Preferences");
        delegate.manageLanguagePreferences();
        QCOMPARE(titleAfterSave, ShortcutRegistry::displayText(QKeySequence("Ctrl+Alt+F")));
        QCOMPARE(fake.preferences->value("shortcuts/language_french").toString(),
                 QString("Ctrl+Alt+F"));
        QCOMPARE(delegate.selectedLanguageRaw(), QString("English"));
        QVERIFY(notificationsRecorded().isEmpty());

        // The grab is back once recording ended: one press, one switch.
        QTRY_VERIFY(registry.grabbedNames().contains("language_french"));
        QVERIFY(xdotool({"key", "ctrl+alt+f"}));
        QTRY_COMPARE(delegate.selectedLanguageRaw(), QString("French"));
        QTRY_COMPARE_WITH_TIMEOUT(notificationsRecorded().size(), 1, 10000);
        const QJsonObject call = notificationsRecorded().first();
        QCOMPARE(call.value("summary").toString(), QString("Language Changed"));
        QCOMPARE(call.value("body").toString(), QString("Now using language: French"));
        // A barrier: a key pressed after the first and a notification sent
        // after its own. Once the barrier's notification is recorded, a
        // second switch or notification from the first press would be too.
        registry.setShortcut("barrier", QKeySequence("Ctrl+Alt+B"));
        bool barrierFired = false;
        registry.addKeyUpHandler("barrier", [&] {
            barrierFired = true;
            notifications.add({"barrier", "Barrier", "", "brenlow.nuvrel"},
                              [](std::optional<QString>) {});
        });
        QTRY_VERIFY(registry.grabbedNames().contains("barrier"));
        QVERIFY(xdotool({"key", "ctrl+alt+b"}));
        QTRY_VERIFY_WITH_TIMEOUT(barrierFired, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(notificationsRecorded().last().value("summary").toString(),
                                  QString("Barrier"), 10000);
        QCOMPARE(notificationsRecorded().size(), 2);
        QCOMPARE(delegate.selectedLanguageRaw(), QString("French"));
        QCOMPARE(StoredSettings(fake).store.selectedLanguageRaw(), QString("French"));
    }
};

QTEST_MAIN(TestLanguageShortcutDesktop)
#include "test_language_shortcut_desktop.moc"
