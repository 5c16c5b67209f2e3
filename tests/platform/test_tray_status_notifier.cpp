/*
 * Runs the tray icon against a fake StatusNotifier watcher in a separate process and checks what a
 * panel would receive over D-Bus. Setters on the shared TrayStatusItem change the icon, the
 * watcher records each look its host reads, and looks() fetches that record as JSON, so the tests
 * poll lastLook() until the expected state arrives. The watcher has to be on the bus before the
 * tray is made. init() puts the idle look back before each test, but not the template icon name.
 */
#include "app/nuvrel_app.h"
#include "tray_support.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QIcon>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSystemTrayIcon>
#include <QtTest>

#include <memory>

using namespace tray_support;

namespace {

const QString watcherName = QStringLiteral("org.kde.StatusNotifierWatcher");

// SourceIn keeps the alpha already in the image and replaces its colour, so the round shape and
// its clear corners survive the fill.
QImage disc(QColor colour) {
    QImage image = glyph();
    QPainter p(&image);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(image.rect(), colour);
    return image;
}

bool watcherRuns() {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(watcherName);
}

} // namespace

// The tray icon as a StatusNotifierItem, seen by a panel's watcher and host
// (a fake one, on the private session bus).
class TestTrayStatusNotifier : public QObject {
    Q_OBJECT
    QProcess watcher;
    std::unique_ptr<TrayStatusItem> tray;

    void startWatcher() {
        watcher.setProgram(QStringLiteral(FAKE_STATUS_NOTIFIER_WATCHER));
        watcher.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        watcher.start();
        QVERIFY(watcher.waitForStarted(10000));
        // A started process has not necessarily claimed its bus name yet, and the tray can only
        // find the watcher by that name, so both are waited for.
        QTRY_VERIFY_WITH_TIMEOUT(watcherRuns(), 10000);
    }

    void stopWatcher() {
        // Lets cleanupTestCase() call this even if no watcher is running.
        if (watcher.state() == QProcess::NotRunning)
            return;
        watcher.terminate();
        QVERIFY(watcher.waitForFinished(10000));
        QTRY_VERIFY_WITH_TIMEOUT(!watcherRuns(), 10000);
    }

    // Every look the watcher's host read, oldest first.
    static QList<QJsonObject> looks() {
        QDBusMessage call = QDBusMessage::createMethodCall(
            watcherName, QStringLiteral("/StatusNotifierWatcher"),
            QStringLiteral("org.nuvrel.FakeStatusNotifierWatcher"), QStringLiteral("Looks"));
        const QDBusReply<QStringList> reply = QDBusConnection::sessionBus().call(call);
        QList<QJsonObject> all;
        // A failed call counts as "no looks yet", so the polling tests simply ask again while a
        // watcher is coming up.
        if (!reply.isValid())
            return all;
        for (const QString& line : reply.value())
            all << QJsonDocument::fromJson(line.toUtf8()).object();
        return all;
    }

    // With no looks this is an empty object, whose iconName reads as an empty string. A test that
    // expects an empty name therefore checks the pixmaps too.
    static QJsonObject lastLook() {
        const QList<QJsonObject> all = looks();
        return all.isEmpty() ? QJsonObject() : all.last();
    }

    static QColor centre(const QJsonObject& look) {
        const QJsonArray pixmaps = look.value(QStringLiteral("pixmaps")).toArray();
        // No pixmap gives an invalid colour, which near() matches with nothing, not even another
        // invalid one.
        if (pixmaps.isEmpty())
            return {};
        return QColor::fromString(
            pixmaps.last().toObject().value(QStringLiteral("centre")).toString());
    }

    static bool near(const QColor& a, const QColor& b) {
        return a.isValid() && b.isValid() && qAbs(a.red() - b.red()) <= 3 &&
               qAbs(a.green() - b.green()) <= 3 && qAbs(a.blue() - b.blue()) <= 3 &&
               qAbs(a.alpha() - b.alpha()) <= 3;
    }

    void showIdle() {
        tray->setAlphaValue(1.0);
        tray->setContentTintColor(std::nullopt);
        tray->setImage(glyph(), true);
    }

private Q_SLOTS:
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        // As the program does when it runs from the build tree.
        nuvrel::useIconsBeside(QStringLiteral(NUVREL_BUILD_DIR));
        QVERIFY(QIcon::hasThemeIcon(QStringLiteral("nuvrel-symbolic")));

        // Qt chooses between StatusNotifierItem and XEmbed once, when the
        // first tray icon is made: the watcher has to be there first.
        startWatcher();
        tray = std::make_unique<TrayStatusItem>();
        tray->setTemplateIconName(QStringLiteral("nuvrel-symbolic"));
        tray->install();
        tray->setMenu(menu());
        showIdle();
        QTRY_VERIFY_WITH_TIMEOUT(!looks().isEmpty(), 10000);
    }

    void cleanupTestCase() {
        // The tray goes first, while the watcher it registered with is still there.
        tray.reset();
        stopWatcher();
    }

    void init() { showIdle(); }

    void panelSeesEachLook_data() {
        QTest::addColumn<bool>("isTemplate");
        QTest::addColumn<QColor>("source");
        QTest::addColumn<QColor>("tint"); // invalid: none
        QTest::addColumn<double>("alpha");
        QTest::addColumn<QString>("iconName");
        QTest::addColumn<QColor>("pixel"); // the pixmap's centre; invalid: not checked
        const QColor none;
        // The idle row checks no pixel, only the name and that some picture came with it.
        QTest::newRow("idle") << true << QColor(Qt::black) << none << 1.0
                              << QStringLiteral("nuvrel-symbolic") << none;
        QTest::newRow("auto mode") << true << QColor(Qt::black) << QColor(0x1C, 0x71, 0xD8) << 1.0
                                   << QString() << QColor(0x1C, 0x71, 0xD8);
        QTest::newRow("busy") << false << QColor(0xFF, 0xD7, 0x00) << none << 1.0 << QString()
                              << QColor(0xFF, 0xD7, 0x00);
        QTest::newRow("busy, faded") << false << QColor(0xFF, 0xD7, 0x00) << none << 0.5
                                     << QString() << QColor(0xFF, 0xD7, 0x00, 128);
        QTest::newRow("success") << false << QColor(0x32, 0xCD, 0x32) << none << 1.0 << QString()
                                 << QColor(0x32, 0xCD, 0x32);
    }
    void panelSeesEachLook() {
        QFETCH(bool, isTemplate);
        QFETCH(QColor, source);
        QFETCH(QColor, tint);
        QFETCH(double, alpha);
        QFETCH(QString, iconName);
        QFETCH(QColor, pixel);
        // From a different look, so that the one asked for must arrive anew.
        tray->setImage(disc(QColor(0x80, 0x00, 0x80)), false);
        // This purple occurs in no row, so its arrival marks a clean starting point, and its
        // disappearance below shows that a newer look has been read.
        QTRY_VERIFY_WITH_TIMEOUT(near(centre(lastLook()), QColor(0x80, 0x00, 0x80)), 10000);

        tray->setContentTintColor(tint.isValid() ? std::optional<QColor>(tint) : std::nullopt);
        tray->setAlphaValue(alpha);
        tray->setImage(isTemplate ? glyph() : disc(source), isTemplate);
        // Needed before the name is polled: the purple look has no icon name either, so rows that
        // expect an empty one would otherwise pass on the old look.
        QTRY_VERIFY_WITH_TIMEOUT(!near(centre(lastLook()), QColor(0x80, 0x00, 0x80)), 10000);
        // The theme's name follows the first template look a moment later.
        QTRY_COMPARE_WITH_TIMEOUT(lastLook().value(QStringLiteral("iconName")).toString(), iconName,
                                  10000);
        const QJsonObject look = lastLook();
        // Hosts without the theme's icon still have a picture to show.
        QVERIFY(!look.value(QStringLiteral("pixmaps")).toArray().isEmpty());
        if (pixel.isValid())
            QVERIFY2(near(centre(look), pixel), qPrintable(centre(look).name(QColor::HexArgb)));
    }

    // Only the name changes here, so changing it must by itself make the panel read a new look.
    void nameMissingFromTheThemeIsNotSent() {
        tray->setTemplateIconName(QStringLiteral("nuvreltestabsent"));
        QTRY_VERIFY_WITH_TIMEOUT(lastLook().value(QStringLiteral("iconName")).toString().isEmpty(),
                                 10000);
        QVERIFY(!lastLook().value(QStringLiteral("pixmaps")).toArray().isEmpty());
        // Restored by hand because init() does not reset the name, and later tests expect it.
        tray->setTemplateIconName(QStringLiteral("nuvrel-symbolic"));
        QTRY_COMPARE_WITH_TIMEOUT(lastLook().value(QStringLiteral("iconName")).toString(),
                                  QStringLiteral("nuvrel-symbolic"), 10000);
    }

    void restartedPanelGetsTheIconAgain() {
        // Waits for the idle look from init() to settle, so that the restart happens with a known
        // icon.
        QTRY_COMPARE_WITH_TIMEOUT(lastLook().value(QStringLiteral("iconName")).toString(),
                                  QStringLiteral("nuvrel-symbolic"), 10000);
        stopWatcher();
        startWatcher();
        // A new watcher knows nothing until the item registers again.
        QTRY_VERIFY_WITH_TIMEOUT(!looks().isEmpty(), 15000);
        QCOMPARE(lastLook().value(QStringLiteral("iconName")).toString(),
                 QStringLiteral("nuvrel-symbolic"));
        QVERIFY(!lastLook().value(QStringLiteral("pixmaps")).toArray().isEmpty());

        // And it follows the icon from then on.
        tray->setImage(disc(QColor(0xFF, 0xD7, 0x00)), false);
        QTRY_VERIFY_WITH_TIMEOUT(near(centre(lastLook()), QColor(0xFF, 0xD7, 0x00)), 10000);
        // A coloured picture has to withdraw the name: hosts tend to prefer a named icon and would
        // go on showing the idle glyph.
        QCOMPARE(lastLook().value(QStringLiteral("iconName")).toString(), QString());
    }
};

QTEST_MAIN(TestTrayStatusNotifier)
#include "test_tray_status_notifier.moc"
