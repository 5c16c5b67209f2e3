/*
 * Docks the program's idle icon in a real tray on a panel of known colour, grabs the screen and
 * measures how clearly the glyph stands out. dockIdleIcon() starts the tray and leaves the icon in
 * `tray`; photograph() then grabs and evaluates the area until the caller's condition holds, and
 * the resulting Reading is checked for colour and contrast. setTrayColours() plays the part of a
 * tray that names its own foreground. The icon has to be gone before the tray is stopped, and the
 * tray before the next test starts another.
 */
#include "shell/app_delegate.h"
#include "tray_support.h"
#include "widgets/svg_image.h"

#include <QScreen>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

using namespace tray_support;

namespace {

// WCAG 2 relative luminance and contrast ratio.
double luminance(const QColor& c) {
    // Turns an 8-bit sRGB channel into linear light. For 0x20 this is 32 / 255 = 0.125, which the
    // power curve takes to about 0.014.
    auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

// The order of the arguments does not matter. Equal colours give 1 and black on white gives 1.05 /
// 0.05 = 21.
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Straight-line distance in 8-bit RGB, from 0 to about 441. The thresholds 8, 12 and 40 used below
// are on this scale.
double distance(const QColor& a, const QColor& b) {
    const double dr = a.red() - b.red();
    const double dg = a.green() - b.green();
    const double db = a.blue() - b.blue();
    return std::sqrt(dr * dr + dg * dg + db * db);
}

struct Reading {
    QColor panel;
    int glyphPixels = 0;
    // Stays an invalid colour when no glyph pixel was found, so check `glyphPixels` as well.
    QColor strongest; // mean of the quarter of glyph pixels that differ most from the panel
};

// Reads the icon off the screen: the panel colour beside it, and its glyph.
Reading read(const QImage& shot, const QRect& icon) {
    Reading r;
    // Beside the icon, in the panel: the most common colour of the columns
    // just left and right of it.
    QMap<QRgb, int> counts;
    for (int y = icon.top(); y <= icon.bottom(); ++y) {
        // The offset of 3 must stay below the 4-pixel margin that photograph() adds. The bounds
        // check covers an icon at the screen edge, where that margin is cut off.
        for (int x : {icon.left() - 3, icon.right() + 3}) {
            if (x >= 0 && x < shot.width() && y >= 0 && y < shot.height())
                ++counts[shot.pixel(x, y)];
        }
    }
    // With no sample inside the image the panel is reported as black. On a tie the strict
    // comparison keeps the colour that sorts first in the map.
    QRgb panel = 0;
    int best = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > best) {
            best = it.value();
            panel = it.key();
        }
    }
    r.panel = QColor::fromRgb(panel);

    QList<QColor> glyph;
    for (int y = icon.top(); y <= icon.bottom(); ++y) {
        for (int x = icon.left(); x <= icon.right(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            // Tolerates small variations in the panel. Blended edge pixels do count as glyph,
            // which is why the average below takes only the strongest quarter.
            if (distance(c, r.panel) > 8)
                glyph << c;
        }
    }
    r.glyphPixels = static_cast<int>(glyph.size());
    if (glyph.isEmpty())
        return r;
    std::sort(glyph.begin(), glyph.end(), [&](const QColor& a, const QColor& b) {
        return distance(a, r.panel) > distance(b, r.panel);
    });
    // At least one pixel, since 3 / 4 would round down to zero and lead to a division by zero.
    // With 60 glyph pixels, 15 are averaged.
    const qsizetype quarter = std::max<qsizetype>(1, glyph.size() / 4);
    double red = 0, green = 0, blue = 0;
    for (qsizetype i = 0; i < quarter; ++i) {
        red += glyph[i].red();
        green += glyph[i].green();
        blue += glyph[i].blue();
    }
    r.strongest = QColor(qRound(red / quarter), qRound(green / quarter), qRound(blue / quarter));
    return r;
}

// Sets the colours an XEmbed tray asks its icons to use on its manager window.
void setTrayColours(const QColor& foreground) {
    xcb_connection_t* c = connection();
    auto atom = [c](const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<uint16_t>(qstrlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    };
    // An XEmbed tray announces itself by owning this selection for screen 0, and its colours are a
    // property of the owning window.
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
        c, xcb_get_selection_owner(c, atom("_NET_SYSTEM_TRAY_S0")), nullptr);
    // On failure QVERIFY leaves just this function, so a caller has to ask
    // QTest::currentTestFailed().
    QVERIFY(owner && owner->owner != XCB_WINDOW_NONE);
    // The property holds 16-bit channels in 32-bit slots: 0x40 becomes 0x4040.
    const QRgba64 fg = foreground.rgba64();
    // Foreground, error, warning, success: only the first matters here.
    const uint32_t values[12] = {fg.red(), fg.green(), fg.blue(), 0xffff, 0,      0,
                                 0xffff,   0xffff,     0,         0,      0xffff, 0};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, owner->owner, atom("_NET_SYSTEM_TRAY_COLORS"),
                        XCB_ATOM_CARDINAL, 32, 12, values);
    std::free(owner);
    // xcb buffers requests, and no reply is awaited here that would push this one out.
    xcb_flush(c);
}

} // namespace

// The idle icon, photographed in a real XEmbed tray on dark and light panels.
class TestTrayContrast : public QObject {
    Q_OBJECT
    QProcess trayer;

    std::unique_ptr<TrayStatusItem> tray;

    // Starts a tray on a panel of colour `tint` and docks the program's own
    // idle glyph in it, as the program hands it over.
    void dockIdleIcon(const QString& tint, const QColor& trayForeground) {
        QVERIFY(startTray(trayer, tint));
        // setTrayColours() needs a tray that already owns the selection, and the colours are to be
        // in place before the icon is created.
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!trayerWindows().isEmpty(), 15000);
        if (trayForeground.isValid())
            setTrayColours(trayForeground);
        const auto glyph = nuvrel::renderSVGImage(AppDelegate::nuvrelIconSVG, 18, 18);
        QVERIFY(glyph);
        tray = std::make_unique<TrayStatusItem>();
        tray->install();
        tray->setImage(*glyph, true);
        tray->setMenu(menu());
        QTRY_VERIFY_WITH_TIMEOUT(isDocked(*tray), 15000);
    }

    // Photographs the docked icon until `done` holds for what the photo shows
    // (the tray paints its panel and the icon in its own time), or 15 s pass.
    Reading photograph(const std::function<bool(const Reading&)>& done) {
        const QRect icon = tray->trayIcon()->geometry();
        QScreen* screen = QGuiApplication::primaryScreen();
        // The icon with a margin of panel beside it, on the screen.
        const QRect around = icon.adjusted(-4, 0, 4, 0).intersected(screen->geometry());
        auto measure = [&] {
            const QImage shot =
                screen->grabWindow(0, around.x(), around.y(), around.width(), around.height())
                    .toImage()
                    .convertToFormat(QImage::Format_RGB32);
            if (qEnvironmentVariableIsSet("NUVREL_TEST_SHOTS"))
                shot.save(qEnvironmentVariable("NUVREL_TEST_SHOTS") + QLatin1Char('/') +
                          QString::fromLatin1(QTest::currentTestFunction()) +
                          QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(".png"));
            // Moves the icon into the coordinates of the shot: with an icon at x = 100 the shot
            // starts at 96 and the icon lies at 4.
            return read(shot, icon.translated(-around.topLeft()));
        };
        Reading reading = measure();
        QDeadlineTimer deadline(15000);
        while (!done(reading) && !deadline.hasExpired()) {
            QTest::qWait(100);
            reading = measure();
        }
        // After a timeout this is simply the last reading, so callers must test their condition
        // again.
        return reading;
    }

    static QString describe(const Reading& r) {
        return QStringLiteral("panel %1, glyph %2 (%3 px), %4:1")
            .arg(r.panel.name(), r.strongest.name())
            .arg(r.glyphPixels)
            .arg(contrast(r.panel, r.strongest), 0, 'f', 2);
    }

private Q_SLOTS:
    // A failure here keeps the other tests from running; they need an X display for the XEmbed
    // tray.
    void initTestCase() { QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb")); }

    void cleanup() {
        tray.reset();
        stopTray(trayer);
        // Without this wait the next dockIdleIcon() could take the old tray for its new one.
        QTRY_VERIFY_WITH_TIMEOUT(!QSystemTrayIcon::isSystemTrayAvailable(), 10000);
    }

    void idleIconStandsOutFromThePanel_data() {
        QTest::addColumn<QString>("tint");
        QTest::addColumn<QColor>("trayForeground"); // invalid: the tray names none
        QTest::newRow("dark panel") << QStringLiteral("0x202020") << QColor();
        QTest::newRow("light panel") << QStringLiteral("0xe0e0e0") << QColor();
        QTest::newRow("dark panel naming its colour")
            << QStringLiteral("0x202020") << QColor(0xff, 0xc8, 0x40);
    }
    void idleIconStandsOutFromThePanel() {
        QFETCH(QString, tint);
        QFETCH(QColor, trayForeground);
        dockIdleIcon(tint, trayForeground);
        if (QTest::currentTestFailed())
            return;
        // Drops the "0x" and reads the rest as hexadecimal, so "0x202020" becomes the grey 32, 32,
        // 32.
        const QColor panelColour = QColor::fromRgb(tint.mid(2).toUInt(nullptr, 16));
        const Reading reading = photograph([&](const Reading& r) {
            return distance(r.panel, panelColour) < 12 && r.glyphPixels >= 60;
        });
        const QString what = describe(reading);
        qInfo().noquote() << what;
        QVERIFY2(distance(reading.panel, panelColour) < 12, qPrintable(what));
        QVERIFY2(reading.glyphPixels >= 60, qPrintable(what));
        QVERIFY2(contrast(reading.panel, reading.strongest) >= 3.0, qPrintable(what));
        // The light grey expected without a named colour in the test below, #f6f6f6, is about 188
        // away from #ffc840, so an icon that ignored the tray's colour would fail.
        if (trayForeground.isValid())
            QVERIFY2(distance(reading.strongest, trayForeground) < 40, qPrintable(what));
    }

    void followsTheTrayWhenItChangesColours() {
        dockIdleIcon(QStringLiteral("0x202020"), QColor());
        if (QTest::currentTestFailed())
            return;
        const QColor light(0xf6, 0xf6, 0xf6);
        Reading reading = photograph([&](const Reading& r) {
            return r.glyphPixels >= 60 && distance(r.strongest, light) < 40;
        });
        QVERIFY2(distance(reading.strongest, light) < 40, qPrintable(describe(reading)));

        const QColor named(0x40, 0xd0, 0xff);
        // About 186 away from `light`, so a photo of the icon before its repaint can't meet the
        // next condition. The icon is already docked and has to react to the changed property.
        setTrayColours(named);
        reading = photograph([&](const Reading& r) {
            return r.glyphPixels >= 60 && distance(r.strongest, named) < 40;
        });
        QVERIFY2(distance(reading.strongest, named) < 40, qPrintable(describe(reading)));
        QVERIFY2(contrast(reading.panel, reading.strongest) >= 3.0, qPrintable(describe(reading)));
    }
};

QTEST_MAIN(TestTrayContrast)
#include "test_tray_contrast.moc"
