/*
 * Clicks a real docked tray icon and checks the outcome on the Qt side. One TrayStatusItem is
 * built, installed and filled before the first test and shared by those that follow, so a menu set
 * in one test carries over to the next. The clicking tests wait until the icon is docked, click
 * the middle of its geometry, then poll the QMenu or the list of items handed to the action
 * handler.
 */
#include "core/log.h"
#include "fakes/log_capture.h"
#include "tray_support.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QtTest>

#include <memory>

using namespace tray_support;

// The tray icon in a real XEmbed tray (trayer on Xvfb), clicked with xdotool.
class TestTrayDesktop : public QObject {
    Q_OBJECT
    std::unique_ptr<TrayStatusItem> tray;
    QStringList log;
    std::optional<LogCapture> capture;
    QList<MenuItem> chosen;

    QPoint iconCentre() const { return tray->trayIcon()->geometry().center(); }

private Q_SLOTS:
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
        // Capturing starts before the tray exists, so a "No system tray" line logged during
        // install() lands in log, where iconIsDockedInTheTray looks for it.
        capture.emplace(log);
        tray = std::make_unique<TrayStatusItem>();
        tray->setActionHandler([this](const MenuItem& i) { chosen << i; });
        tray->install();
        tray->setImage(glyph(), true);
        tray->setMenu(menu());
    }

    void cleanupTestCase() {
        tray.reset();
        capture.reset();
    }

    // Runs after each test, since a popup left open would break the next one: clickOpensTheMenu
    // demands a closed menu before its click.
    void cleanup() {
        if (tray->qmenu()->isVisible()) {
            xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
            QTRY_VERIFY(!tray->qmenu()->isVisible());
        }
    }

    void iconIsDockedInTheTray() {
        QTRY_VERIFY_WITH_TIMEOUT(isDocked(*tray), 10000);
        QTRY_VERIFY(tray->trayIcon()->geometry().isValid());
        QVERIFY(log.filter(QStringLiteral("No system tray")).isEmpty());
    }

    void clickOpensTheMenu_data() {
        QTest::addColumn<int>("button");
        QTest::newRow("left") << 1;
        QTest::newRow("right") << 3;
    }
    void clickOpensTheMenu() {
        QFETCH(int, button);
        QTRY_VERIFY_WITH_TIMEOUT(isDocked(*tray), 10000);
        QVERIFY(!tray->qmenu()->isVisible());
        clickAt(iconCentre(), button);
        QTRY_VERIFY(tray->qmenu()->isVisible());
        QCOMPARE(tray->qmenu()->actions().at(0)->text(),
                 QStringLiteral("Process Clipboard (Not Set)"));
    }

    void choosingAnItem() {
        QTRY_VERIFY_WITH_TIMEOUT(isDocked(*tray), 10000);
        chosen.clear();
        clickAt(iconCentre(), 1);
        QTRY_VERIFY(tray->qmenu()->isVisible());
        QAction* about = tray->qmenu()->actions().at(2);
        // actionGeometry() is relative to the menu, while the click needs a point on the screen.
        const QPoint target =
            tray->qmenu()->mapToGlobal(tray->qmenu()->actionGeometry(about).center());
        clickAt(target, 1);
        QTRY_COMPARE(chosen.size(), 1);
        QCOMPARE(chosen[0].action, MenuAction::showAbout);
        QTRY_VERIFY(!tray->qmenu()->isVisible());
    }

    void rebuiltMenuIsTheOneShown() {
        QTRY_VERIFY_WITH_TIMEOUT(isDocked(*tray), 10000);
        Menu m = menu();
        m.items[0].title = QStringLiteral("Process Clipboard (Ctrl+Alt+P)");
        tray->setMenu(m);
        // The retitle comes after the rebuild, so the opened menu must show it and not the
        // Ctrl+Alt+P title.
        tray->setItemTitle(0, QStringLiteral("Processing..."));
        clickAt(iconCentre(), 1);
        QTRY_VERIFY(tray->qmenu()->isVisible());
        QCOMPARE(tray->qmenu()->actions().at(0)->text(), QStringLiteral("Processing..."));
        QCOMPARE(tray->trayIcon()->contextMenu(), tray->qmenu());
    }
};

QTEST_MAIN(TestTrayDesktop)
#include "test_tray_desktop.moc"
