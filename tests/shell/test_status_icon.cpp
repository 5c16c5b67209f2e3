/*
 * Checks the status icon from its drawings up to its behaviour: the content of the four SVG
 * documents, how renderSVGImage() turns them into pixels, and which look the delegate gives the
 * tray item for its flags. startRun() and endRun() set those flags and call updateStatusIcon(),
 * after installItem() has wired up the item. Time is moved by hand: tick() stands for a timer
 * firing, runPending() for the main queue and fireDelayed() for a delay that came due. The last
 * two tests repeat the essentials on real timers.
 */
#include "fakes/fake_desktop.h"
#include "recording_desktop.h"
#include "shell/app_delegate.h"
#include "widgets/svg_image.h"

#include <QGuiApplication>
#include <QPalette>
#include <QXmlStreamReader>
#include <QtTest>

using nuvrel::renderSVGImage;

namespace {

// A failed render becomes a null QImage, so comparing it with a drawn image fails instead of
// dereferencing an empty result.
QImage render(const QString& svg, double size = 18) {
    const auto image = renderSVGImage(svg, size, size);
    return image ? *image : QImage();
}

// Auto mode's tint: one blue for every theme and panel.
const QColor autoModeBlue(0x1C, 0x71, 0xD8);

// The attributes of one element, "" for an absent one.
struct Element {
    QString name;
    QXmlStreamAttributes attributes;
    QString attr(const char* n) const { return attributes.value(QLatin1String(n)).toString(); }
    bool has(const char* n) const { return attributes.hasAttribute(QLatin1String(n)); }
};

// Returns the elements in document order, without their nesting. *error is written only when
// something is wrong, so the caller passes an empty string and expects it back empty; the pointer
// must not be null.
QList<Element> elementsOf(const QString& svg, QString* error) {
    QList<Element> out;
    QXmlStreamReader reader(svg);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement) {
            if (reader.namespaceUri() != QLatin1String("http://www.w3.org/2000/svg"))
                *error = QStringLiteral("element outside the SVG namespace");
            out.append({reader.name().toString(), reader.attributes()});
        }
    }
    // A syntax error makes atEnd() true and ends the loop, so it is picked up here. It replaces a
    // namespace message set earlier.
    if (reader.hasError())
        *error = reader.errorString();
    return out;
}

} // namespace

class TestStatusIcon : public QObject {
    Q_OBJECT

    std::unique_ptr<RecordingDesktop> desk;
    std::unique_ptr<AppDelegate> delegate;

    // Wires the item up by hand in place of a launch, so that these tests exercise
    // updateStatusIcon() without the other launch steps.
    void installItem() {
        delegate->statusItem = &desk->statusItem;
        desk->statusItem.install();
    }
    // The success timeout: the delayed block scheduled with its interval.
    int successTimeouts() const {
        int n = 0;
        // The interval identifies the block, since the list may also hold others. The exact
        // comparison of doubles works as long as the delegate hands the value on unchanged.
        for (const auto& d : desk->mainQueue.delayed)
            n += d.seconds == delegate->timing.successTimeout ? 1 : 0;
        return n;
    }
    // One pulse takes two steps: the tick only queues a block, and running the queue changes the
    // alpha. The argument is an index into mainQueue.timers, which keeps stopped timers, so after
    // a second run has started the live one is no longer at 0.
    void pulse(int timer = 0) {
        desk->mainQueue.tick(timer);
        desk->mainQueue.runPending();
    }
    void startRun() {
        delegate->isAutoProcessing = true;
        delegate->updateStatusIcon();
    }
    // Both flags are set before the update because it chooses the look from the two together:
    // success gives green and a timeout, failure goes straight to idle.
    void endRun(bool success) {
        delegate->isAutoProcessing = false;
        delegate->lastOperationSucceeded = success;
        delegate->updateStatusIcon();
    }
    // The tint is the one part of the idle look that varies. A failed check returns from here
    // alone and the calling test goes on.
    void verifyIdleLook(std::optional<QColor> tint) {
        QCOMPARE(desk->statusItem.image, render(AppDelegate::nuvrelIconSVG));
        QVERIFY(desk->statusItem.imageIsTemplate);
        QCOMPARE(desk->statusItem.tint, tint);
        QCOMPARE(desk->statusItem.alpha, 1.0);
        QVERIFY(!delegate->processingTimer);
        QCOMPARE(desk->mainQueue.liveTimerCount(), 0);
    }

private Q_SLOTS:
    void init() {
        desk = std::make_unique<RecordingDesktop>();
        delegate = desk->makeDelegate();
        // No test on this desk waits for these intervals; they are compared with what the delegate
        // asks for. They differ from each other, so a delay of 3.0 can be recognised as the
        // success timeout.
        delegate->timing.pulseInterval = 0.8;
        delegate->timing.successTimeout = 3.0;
    }
    void cleanup() {
        delegate.reset();
        desk.reset();
    }

    // ---- The four documents ----

    void svgDocuments_data() {
        // An empty column means that the attribute must be absent or empty. The monochrome
        // document has one fill, on the group, for its shapes to inherit; the coloured ones leave
        // the group bare and colour each shape.
        QTest::addColumn<QString>("svg");
        QTest::addColumn<QString>("groupFill");
        QTest::addColumn<QString>("bodyFill");
        QTest::addColumn<QString>("bodyStroke");
        QTest::addColumn<QString>("kernelFill");
        QTest::addColumn<QString>("leafFill");
        QTest::addColumn<QString>("leafStroke");
        QTest::addColumn<QString>("strokeWidth");
        QTest::newRow("monochrome") << AppDelegate::nuvrelIconSVG << "currentColor"
                                    << ""
                                    << ""
                                    << ""
                                    << ""
                                    << ""
                                    << "";
        QTest::newRow("coloured") << AppDelegate::nuvrelColoredIconSVG << ""
                                  << "gold"
                                  << "darkorange"
                                  << "yellow"
                                  << "green"
                                  << "darkgreen"
                                  << "2";
        QTest::newRow("green") << AppDelegate::nuvrelGreenIconSVG << ""
                               << "#32CD32"
                               << "#006400"
                               << "#7CFC00"
                               << "#008000"
                               << "#006400"
                               << "2";
        QTest::newRow("yellow") << AppDelegate::nuvrelYellowIconSVG << ""
                                << "#FFD700"
                                << "#FFA500"
                                << "#FFFF00"
                                << "#8FBC8F"
                                << "#006400"
                                << "2";
    }
    void svgDocuments() {
        QFETCH(QString, svg);
        QFETCH(QString, groupFill);
        QFETCH(QString, bodyFill);
        QFETCH(QString, bodyStroke);
        QFETCH(QString, kernelFill);
        QFETCH(QString, leafFill);
        QFETCH(QString, leafStroke);
        QFETCH(QString, strokeWidth);

        QString error;
        const QList<Element> e = elementsOf(svg, &error);
        QCOMPARE(error, QString());
        // svg, g, body, 12 kernels and 2 leaves make 17, so the indexes up to e[16] below are
        // valid.
        QCOMPARE(e.size(), 1 + 1 + 1 + 12 + 2);

        QCOMPARE(e[0].name, QStringLiteral("svg"));
        QCOMPARE(e[0].attr("viewBox"), QStringLiteral("0 0 64 64"));
        // With a viewBox and no size of its own, the drawing takes whatever size the caller asks
        // for.
        QVERIFY(!e[0].has("width"));
        QVERIFY(!e[0].has("height"));
        QCOMPARE(e[1].name, QStringLiteral("g"));
        QCOMPARE(e[1].attr("fill"), groupFill);
        // Counting the attributes also rules out any besides fill, such as a stroke that the
        // shapes would inherit.
        QCOMPARE(e[1].attributes.size(), groupFill.isEmpty() ? 0 : 1);

        const Element& body = e[2];
        QCOMPARE(body.name, QStringLiteral("path"));
        QCOMPARE(body.attr("d"),
                 QStringLiteral("M32 8c-6 0-11 8-11 24s5 24 11 24 11-8 11-24S38 8 32 8z"));
        QCOMPARE(body.attr("fill"), bodyFill);
        QCOMPARE(body.attr("stroke"), bodyStroke);
        QCOMPARE(body.attr("stroke-width"), strokeWidth);

        // Four rows of three, each row 8 lower than the last and its middle kernel 3 higher than
        // its neighbours. The order counts, because elements are matched by index.
        const int centres[12][2] = {{26, 18}, {32, 15}, {38, 18}, {26, 26}, {32, 23}, {38, 26},
                                    {26, 34}, {32, 31}, {38, 34}, {26, 42}, {32, 39}, {38, 42}};
        for (int i = 0; i < 12; ++i) {
            // Offset 3 skips svg, g and body; the last kernel is e[14], and the leaves start at
            // e[15].
            const Element& k = e[3 + i];
            QCOMPARE(k.name, QStringLiteral("circle"));
            QCOMPARE(k.attr("cx"), QString::number(centres[i][0]));
            QCOMPARE(k.attr("cy"), QString::number(centres[i][1]));
            QCOMPARE(k.attr("r"), QStringLiteral("2.5"));
            QCOMPARE(k.attr("fill"), kernelFill);
            QVERIFY(!k.has("stroke"));
            QVERIFY(!k.has("stroke-width"));
        }

        // The second leaf mirrors the first about x = 32: 22 becomes 64 - 22 = 42 and the
        // horizontal offsets change sign.
        const QString leaves[2] = {QStringLiteral("M22 18c-6-2-12 2-16 6 6 2 12 2 16-6z"),
                                   QStringLiteral("M42 18c6-2 12 2 16 6-6 2-12 2-16-6z")};
        for (int i = 0; i < 2; ++i) {
            const Element& leaf = e[15 + i];
            QCOMPARE(leaf.name, QStringLiteral("path"));
            QCOMPARE(leaf.attr("d"), leaves[i]);
            QCOMPARE(leaf.attr("fill"), leafFill);
            QCOMPARE(leaf.attr("stroke"), leafStroke);
            QCOMPARE(leaf.attr("stroke-width"), strokeWidth);
        }
    }

    // ---- Rendering ----

    void renderedSize_data() {
        QTest::addColumn<QString>("svg");
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        QTest::addColumn<double>("ratio");
        QTest::newRow("tray 18") << AppDelegate::nuvrelIconSVG << 18.0 << 18.0 << 1.0;
        QTest::newRow("toast 24") << AppDelegate::nuvrelIconSVG << 24.0 << 24.0 << 1.0;
        QTest::newRow("form 64") << AppDelegate::nuvrelColoredIconSVG << 64.0 << 64.0 << 1.0;
        QTest::newRow("tray 18 at 2x") << AppDelegate::nuvrelIconSVG << 18.0 << 18.0 << 2.0;
        QTest::newRow("tray 18 at 1.5x") << AppDelegate::nuvrelYellowIconSVG << 18.0 << 18.0 << 1.5;
        QTest::newRow("wide") << AppDelegate::nuvrelGreenIconSVG << 40.0 << 20.0 << 1.0;
    }
    void renderedSize() {
        QFETCH(QString, svg);
        QFETCH(double, width);
        QFETCH(double, height);
        QFETCH(double, ratio);
        const auto image = renderSVGImage(svg, width, height, ratio);
        QVERIFY(image);
        QCOMPARE(image->deviceIndependentSize(), QSizeF(width, height));
        // Pixel size is the logical size times the ratio, rounded up: 18 at 1.5 gives 27 by 27
        // pixels, while the logical size stays 18 by 18.
        QCOMPARE(image->size(), QSize(qCeil(width * ratio), qCeil(height * ratio)));
        QCOMPARE(image->devicePixelRatio(), ratio);
        // The glyph fills the middle and leaves the corners empty.
        QVERIFY(qAlpha(image->pixel(image->width() / 2, image->height() / 2)) > 0);
        QCOMPARE(qAlpha(image->pixel(0, 0)), 0);
    }

    // At 2x the shapes are drawn at 36 pixels, not an 18-pixel picture blown up.
    void hiDpiIsDrawnAtDeviceResolution() {
        const auto hiDpi = renderSVGImage(AppDelegate::nuvrelGreenIconSVG, 18, 18, 2.0);
        const auto large = renderSVGImage(AppDelegate::nuvrelGreenIconSVG, 36, 36, 1.0);
        QVERIFY(hiDpi && large);
        QImage plain = *hiDpi;
        plain.setDevicePixelRatio(1.0);
        QCOMPARE(plain, *large);
    }

    void sameGlyphAtEverySize() {
        const auto small = renderSVGImage(AppDelegate::nuvrelIconSVG, 18, 18, 1.0);
        const auto big = renderSVGImage(AppDelegate::nuvrelIconSVG, 64, 64, 1.0);
        QVERIFY(small && big);
        const QImage shrunk = big->scaled(18, 18, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        int difference = 0;
        for (int y = 0; y < 18; ++y)
            for (int x = 0; x < 18; ++x)
                difference += qAbs(qAlpha(small->pixel(x, y)) - qAlpha(shrunk.pixel(x, y)));
        // Scaling down and drawing small blend edges differently, so the images are compared by
        // average alpha and not for equality. Over 324 pixels the summed difference must stay
        // below 24 * 324 = 7776, an average under 24 of 255.
        QVERIFY2(difference / (18 * 18) < 24, qPrintable(QString::number(difference)));
    }

    // Nothing gives the silhouette a colour: the tray colours the template.
    void monochromeIsOneColour() {
        const QImage image = render(AppDelegate::nuvrelIconSVG, 64);
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QRgb p = image.pixel(x, y);
                if (qAlpha(p) == 0)
                    continue;
                ++opaque;
                // The OR is 0 only when all three channels are 0, so each visible pixel must be
                // black. Fully transparent ones are skipped because their colour does not show.
                QCOMPARE(qRed(p) | qGreen(p) | qBlue(p), 0);
            }
        // Without this the test would pass on an empty or failed render, where the loop checks
        // nothing. The bound is 4096 / 8 = 512 pixels.
        QVERIFY(opaque > 64 * 64 / 8);
    }

    void renderFailures_data() {
        QTest::addColumn<QString>("svg");
        QTest::addColumn<double>("size");
        QTest::newRow("not svg") << QStringLiteral("hello") << 18.0;
        QTest::newRow("empty") << QString() << 18.0;
        QTest::newRow("broken xml")
            << QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\"") << 18.0;
        // U+D800 is half of a surrogate pair and no character on its own, so the text is not valid
        // Unicode although the rest of the document is intact.
        QTest::newRow("lone surrogate") << (AppDelegate::nuvrelIconSVG.left(5) + QChar(0xD800) +
                                            AppDelegate::nuvrelIconSVG.mid(5))
                                        << 18.0;
        QTest::newRow("empty size") << AppDelegate::nuvrelIconSVG << 0.0;
    }
    void renderFailures() {
        QFETCH(QString, svg);
        QFETCH(double, size);
        QVERIFY(!renderSVGImage(svg, size, size));
    }

    // ---- Looks and transitions ----

    void idleLook() {
        installItem();
        delegate->updateStatusIcon();
        verifyIdleLook(std::nullopt);
    }

    void idleTintFollowsAutoMode_data() {
        QTest::addColumn<QColor>("selection"); // the theme's selection colour
        QTest::newRow("default theme") << QPalette().color(QPalette::Highlight);
        QTest::newRow("orange selection") << QColor(0xE9, 0x54, 0x20);
        QTest::newRow("purple selection") << QColor(0x77, 0x21, 0x6F);
    }
    void idleTintFollowsAutoMode() {
        QFETCH(QColor, selection);
        const QPalette original = QGuiApplication::palette();
        QPalette palette = original;
        palette.setColor(QPalette::Highlight, selection);
        QGuiApplication::setPalette(palette);
        // The palette belongs to the whole application. The guard puts it back even when a failed
        // check returns early, so later tests don't inherit the selection colour.
        auto restore = qScopeGuard([&] { QGuiApplication::setPalette(original); });
        installItem();
        delegate->setAutoModeEnabled(true);
        delegate->updateStatusIcon();
        verifyIdleLook(autoModeBlue);
        delegate->setAutoModeEnabled(false);
        delegate->updateStatusIcon();
        verifyIdleLook(std::nullopt);
    }

    void withoutButtonNothingHappens() {
        desk->statusItem.withButton = false;
        installItem();
        startRun();
        endRun(true);
        QCOMPARE(desk->statusItem.imageSets, 0);
        QVERIFY(desk->statusItem.alphaHistory.isEmpty());
        // The run and its success leave no timer and no timeout either, so nothing is scheduled
        // for an icon that cannot be shown.
        QVERIFY(desk->mainQueue.timers.isEmpty());
        QVERIFY(desk->mainQueue.delayed.isEmpty());
    }

    void runPulsesOnlyTheAlpha() {
        installItem();
        delegate->updateStatusIcon();
        startRun();
        QCOMPARE(desk->statusItem.image, render(AppDelegate::nuvrelYellowIconSVG));
        QVERIFY(!desk->statusItem.imageIsTemplate);
        QCOMPARE(desk->mainQueue.timers.size(), 1);
        QCOMPARE(desk->mainQueue.timers[0]->interval, 0.8);
        QVERIFY(delegate->processingTimer);

        const int imagesBefore = desk->statusItem.imageSets;
        desk->statusItem.alphaHistory.clear();
        // The tick hops to the main queue before it touches the icon.
        desk->mainQueue.tick(0);
        QVERIFY(desk->statusItem.alphaHistory.isEmpty());
        desk->mainQueue.runPending();
        pulse();
        pulse();
        // The first 0.5 comes from the separate tick and queue run, the other two values from
        // pulse(): each tick flips the alpha between 1.0 and 0.5.
        QCOMPARE(desk->statusItem.alphaHistory, (QList<double>{0.5, 1.0, 0.5}));
        QCOMPARE(desk->statusItem.imageSets, imagesBefore);
    }

    void oneTimerWhileProcessing() {
        installItem();
        startRun();
        pulse();
        startRun();
        startRun();
        QCOMPARE(desk->mainQueue.timers.size(), 1);
        QCOMPARE(desk->mainQueue.liveTimerCount(), 1);
        desk->statusItem.alphaHistory.clear();
        pulse();
        // The single pulse before the repeated starts left 0.5, so the next gives 1.0. A restarted
        // pulse would give 0.5 again.
        QCOMPARE(desk->statusItem.alphaHistory, (QList<double>{1.0}));
    }

    void successThenTimeout_data() {
        QTest::addColumn<bool>("autoMode");
        QTest::newRow("auto mode off") << false;
        QTest::newRow("auto mode on") << true;
    }
    void successThenTimeout() {
        QFETCH(bool, autoMode);
        installItem();
        delegate->setAutoModeEnabled(autoMode);
        startRun();
        pulse(); // alpha 0.5 when the run ends
        endRun(true);
        QCOMPARE(desk->statusItem.image, render(AppDelegate::nuvrelGreenIconSVG));
        QVERIFY(!desk->statusItem.imageIsTemplate);
        // The pulse stopped at 0.5, so without a reset the green icon would stay dimmed.
        QCOMPARE(desk->statusItem.alpha, 1.0);
        QVERIFY(!delegate->processingTimer);
        QCOMPARE(desk->mainQueue.liveTimerCount(), 0);
        QCOMPARE(successTimeouts(), 1);
        QVERIFY(delegate->lastOperationSucceeded);

        desk->mainQueue.fireDelayed(0);
        QVERIFY(!delegate->lastOperationSucceeded);
        verifyIdleLook(autoMode ? std::optional<QColor>(autoModeBlue) : std::nullopt);
    }

    void errorGoesStraightToIdle() {
        installItem();
        startRun();
        pulse();
        QCOMPARE(desk->statusItem.alpha, 0.5);
        endRun(false);
        verifyIdleLook(std::nullopt);
        QVERIFY(desk->mainQueue.delayed.isEmpty());
        // A tick already on its way does nothing to the stopped pulse.
        desk->mainQueue.tick(0);
        // A stopped timer queues nothing, unlike the next test, where the block is queued before
        // the run ends.
        QCOMPARE(desk->mainQueue.runPending(), 0);
        QCOMPARE(desk->statusItem.alpha, 1.0);
    }

    // A tick queued before the run ended arrives after the new look is set.
    void aQueuedTickAfterTheRunEndedDoesNothing_data() {
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("svg");
        QTest::newRow("success") << true << AppDelegate::nuvrelGreenIconSVG;
        QTest::newRow("error") << false << AppDelegate::nuvrelIconSVG;
    }
    void aQueuedTickAfterTheRunEndedDoesNothing() {
        QFETCH(bool, success);
        QFETCH(QString, svg);
        installItem();
        startRun();
        desk->mainQueue.tick(0); // its hop waits on the main queue
        endRun(success);
        const auto history = desk->statusItem.alphaHistory;
        // The block queued by the tick does run, but must notice that the run is over; otherwise
        // it would dim the new look to 0.5.
        QCOMPARE(desk->mainQueue.runPending(), 1);
        QCOMPARE(desk->statusItem.alphaHistory, history);
        QCOMPARE(desk->statusItem.alpha, 1.0);
        QCOMPARE(desk->statusItem.image, render(svg));
    }

    // The first success's timeout ends the second success's green look early.
    void twoSuccessesWithinTheTimeout() {
        installItem();
        startRun();
        endRun(true);
        startRun();
        endRun(true);
        QCOMPARE(successTimeouts(), 2);
        QCOMPARE(desk->statusItem.image, render(AppDelegate::nuvrelGreenIconSVG));

        // Delays are fired by index in the order they were scheduled, so 0 is the first success's
        // timeout. It clears the flag that both successes share, which is why green ends early.
        desk->mainQueue.fireDelayed(0);
        verifyIdleLook(std::nullopt);
        QVERIFY(!delegate->lastOperationSucceeded);
        desk->mainQueue.fireDelayed(1);
        verifyIdleLook(std::nullopt);
    }

    // The pending timeout clears the flag but leaves the running pulse alone.
    void runStartsInsideTheSuccessWindow() {
        installItem();
        startRun();
        endRun(true);
        startRun();
        QCOMPARE(desk->statusItem.image, render(AppDelegate::nuvrelYellowIconSVG));
        QCOMPARE(desk->mainQueue.liveTimerCount(), 1);
        // The list still holds the first run's stopped timer, so the running one is the last
        // entry, at timersBefore - 1.
        const int timersBefore = desk->mainQueue.timers.size();

        desk->mainQueue.fireDelayed(0);
        QVERIFY(!delegate->lastOperationSucceeded);
        QCOMPARE(desk->statusItem.image, render(AppDelegate::nuvrelYellowIconSVG));
        QVERIFY(!desk->statusItem.imageIsTemplate);
        QCOMPARE(desk->mainQueue.timers.size(), timersBefore);
        QCOMPARE(desk->mainQueue.liveTimerCount(), 1);
        desk->statusItem.alphaHistory.clear();
        pulse(timersBefore - 1);
        // The new run had not ticked yet, so its first step is 0.5; the timeout did not use up a
        // step.
        QCOMPARE(desk->statusItem.alphaHistory, (QList<double>{0.5}));

        endRun(false);
        verifyIdleLook(std::nullopt);
    }

    // ---- Weak references ----

    void tickAfterDelegateIsGone() {
        installItem();
        startRun();
        desk->mainQueue.tick(0); // on its way to the main queue
        const auto history = desk->statusItem.alphaHistory;
        delegate.reset();
        // Destroying the delegate stops its timer, yet the block already queued still runs and
        // must find the delegate gone.
        QCOMPARE(desk->mainQueue.liveTimerCount(), 0);
        QCOMPARE(desk->mainQueue.runPending(), 1);
        QCOMPARE(desk->statusItem.alphaHistory, history);
    }

    void timeoutAfterDelegateIsGone() {
        installItem();
        startRun();
        endRun(true);
        // Taken after the green look was set, so any later change could only come from the
        // timeout.
        const int images = desk->statusItem.imageSets;
        const auto history = desk->statusItem.alphaHistory;
        delegate.reset();
        desk->mainQueue.fireDelayed(0);
        QCOMPARE(desk->statusItem.imageSets, images);
        QCOMPARE(desk->statusItem.alphaHistory, history);
    }

    // ---- With the real main queue and real timers ----

    void realTimersPulseAndTimeOut() {
        FakeDesktop real;
        // Declared after the desktop and so destroyed first, since the delegate points to
        // real.statusItem.
        auto d = real.makeDelegate();
        d->timing.pulseInterval = 0.02;
        d->timing.successTimeout = 0.05;
        d->statusItem = &real.statusItem;
        real.statusItem.install();
        d->isAutoProcessing = true;
        d->updateStatusIcon();
        // Runs the event loop until three ticks have arrived or the macro's time limit passes; a
        // fixed wait would depend on the machine's speed.
        QTRY_VERIFY(real.statusItem.alphaHistory.size() >= 3);
        const auto history = real.statusItem.alphaHistory;
        for (int i = 0; i < 3; ++i)
            QCOMPARE(history[i], i % 2 == 0 ? 0.5 : 1.0);

        d->isAutoProcessing = false;
        d->lastOperationSucceeded = true;
        d->updateStatusIcon();
        // No event loop runs between the update and this check, so the timeout cannot have fired
        // yet.
        QVERIFY(!real.statusItem.imageIsTemplate);
        QTRY_VERIFY(!d->lastOperationSucceeded);
        // Checked without further waiting: the flag and the look must change in the same step.
        QVERIFY(real.statusItem.imageIsTemplate);
        QCOMPARE(real.statusItem.image, render(AppDelegate::nuvrelIconSVG));
    }

    void realTimeoutAfterDelegateIsGone() {
        FakeDesktop real;
        auto d = real.makeDelegate();
        d->timing.successTimeout = 0.01;
        d->statusItem = &real.statusItem;
        real.statusItem.install();
        d->lastOperationSucceeded = true;
        d->updateStatusIcon();
        const int images = real.statusItem.imageSets;
        d.reset();
        // A later timer fires after the delegate's timeout came due.
        bool later = false;
        // The timeout is due after 10 ms and this timer after 30, so once it has fired the timeout
        // has had its turn.
        QTimer::singleShot(30, [&later] { later = true; });
        QTRY_VERIFY(later);
        QCOMPARE(real.statusItem.imageSets, images);
    }
};

QTEST_MAIN(TestStatusIcon)
#include "test_status_icon.moc"
