/*
 * Installs the tray icon on a display that has no tray, then starts one and expects the icon to
 * dock by itself, report that in the log and open its menu on a click.
 */
#include "core/log.h"
#include "fakes/log_capture.h"
#include "tray_support.h"

#include <QMenu>

#include <QSystemTrayIcon>
#include <QtTest>

using namespace tray_support;

// Started before any tray exists, the icon docks once one appears.
class TestTrayAppears : public QObject {
    Q_OBJECT
    QProcess trayer;

private Q_SLOTS:
    void cleanupTestCase() { stopTray(trayer); }

    void docksWhenATrayAppears() {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        QStringList log;
        std::optional<LogCapture> capture(std::in_place, log);

        TrayStatusItem tray;
        // A short interval lets the icon notice the new tray well within the timeout below.
        tray.setTrayPollInterval(50);
        tray.install();
        tray.setImage(glyph(), true);
        tray.setMenu(menu());
        QVERIFY(tray.hasButton());
        QCOMPARE(log.filter(QStringLiteral("No system tray found")).size(), 1);
        QVERIFY(!isDocked(tray));

        QVERIFY(startTray(trayer));
        QTRY_VERIFY_WITH_TIMEOUT(isDocked(tray), 15000);
        QTRY_COMPARE(log.filter(QStringLiteral("System tray found")).size(), 1);
        // Polling has gone on since the first check, so a count of one shows that the message is
        // not repeated.
        QCOMPARE(log.filter(QStringLiteral("No system tray found")).size(), 1);

        clickAt(tray.trayIcon()->geometry().center(), 1);
        QTRY_VERIFY(tray.qmenu()->isVisible());
        capture.reset();
    }
};

QTEST_MAIN(TestTrayAppears)
#include "test_tray_appears.moc"
