/*
 * Opens the settings window through a delegate built on a fake desktop, waits until the X server
 * shows a painted logo, then saves the grabbed picture as a PNG and checks its size. A polling
 * lambda does the grabbing and leaves the picture and its counts in locals of the test, so the
 * picture saved is the one that passed. On a platform other than xcb the test is skipped.
 */
#include "../dialogs/dialog_test_support.h"
#include "fakes/settings_window.h"
#include "settings/settings_view.h"

#include <QDir>
#include <QLabel>
#include <QScreen>
#include <QSet>

using namespace testing;

// On a real X server: the settings window as the screen shows it, saved as a
// test artefact.
class TestSettingsScreenshot : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void windowOnScreen() {
        if (QGuiApplication::platformName() != "xcb")
            QSKIP("needs an X server (scripts/test-desktop.sh)");
        FakeDesktop fake;
        auto delegate = fake.makeDelegate();
        launch(*delegate, fake);
        delegate->showSettingsWindow();
        SettingsView* view = nullptr;
        if (const QList<SettingsView*> windows = settingsWindows(); !windows.isEmpty())
            view = windows.last();
        QVERIFY(view);
        QVERIFY(QTest::qWaitForWindowExposed(view));
        QCoreApplication::processEvents();

        auto* logo = view->findChild<QLabel*>("logo");
        QVERIFY(logo);
        const qreal ratio = view->devicePixelRatioF();
        // Widget sizes are in logical pixels, the grabbed image in device pixels: at ratio 2 a
        // logo of 64 by 64 covers 128 by 128 pixels of the shot.
        const QRect area(logo->mapTo(view, QPoint(0, 0)) * ratio, logo->size() * ratio);

        // What the X server shows at the window's place, not what Qt would
        // draw; taken again until the first frame has reached the screen.
        const QPoint origin = view->mapToGlobal(QPoint(0, 0));
        QImage shot;
        int drawn = 0;
        QSet<QRgb> colours;
        auto logoDrawn = [&] {
            shot = view->screen()
                       ->grabWindow(0, origin.x(), origin.y(), view->width(), view->height())
                       .toImage();
            if (shot.isNull())
                return false;
            // The bare background, as at the window's top left corner.
            const QRgb background = shot.pixel(qRound(2 * ratio), qRound(2 * ratio));
            // Each try counts afresh, or pixels of an earlier grab would add up.
            drawn = 0;
            colours.clear();
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x) {
                    const QRgb p = shot.pixel(x, y);
                    colours.insert(p);
                    if (p != background)
                        ++drawn;
                }
            // At ratio 1 the logo has 4096 pixels, so at least 820 must differ from the
            // background, in nine or more colours.
            return drawn > area.width() * area.height() / 5 && colours.size() > 8;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(logoDrawn(),
                                  qPrintable(QString("%1 of %2 pixels drawn, %3 colours")
                                                 .arg(drawn)
                                                 .arg(area.width() * area.height())
                                                 .arg(colours.size())),
                                  10000);

        const QString dir = QStringLiteral(NUVREL_TEST_ARTIFACTS_DIR);
        QVERIFY(QDir().mkpath(dir));
        const QString path = dir + "/settings-window.png";
        QVERIFY(shot.save(path));
        qInfo("screenshot saved to %s", qPrintable(path));
        // Read back from the file, so the written PNG itself is checked: at ratio 1.5 it must be
        // 675 by 900.
        QCOMPARE(QImage(path).size(), QSize(qRound(450 * ratio), qRound(600 * ratio)));
    }
};

QTEST_MAIN(TestSettingsScreenshot)
#include "test_settings_screenshot.moc"
