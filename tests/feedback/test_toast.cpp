// The toast overlay under the offscreen platform.

#include "core/log.h"
#include "fakes/fake_desktop.h"
#include "fakes/log_capture.h"
#include "fakes/manual_main_queue.h"
#include "feedback/toast_overlay.h"

#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QSvgRenderer>
#include <QtTest>

namespace {

using Stage = ToastOverlay::Stage;

// Two parallel lists: follow() appends to both at once, so index i in one belongs to index i in
// the other. For a full life 0 is fadingIn, 1 shown, 2 fadingOut and 3 removed.
struct StageLog {
    QList<Stage> stages;
    QList<double> opacities;
};

} // namespace

// Each test gets a fresh fake desktop and delegate from init(), shows a window, calls showToast()
// and then finds the panel among the window's children. Stages are driven by the event loop, and
// the wait between the fades ends only when a test fires the entry held in stepped.delayed. Tests
// that need the real queue replace the delegate first.
class TestToast : public QObject {
    Q_OBJECT

    QStringList log;
    std::optional<LogCapture> capture;
    std::unique_ptr<FakeDesktop> fake;
    // The time a toast stays is stepped by hand; hops still go through the
    // event loop, as in the product.
    ManualMainQueue stepped{ManualMainQueue::Hops::throughEventLoop};
    // Declared after stepped and fake, so it is destroyed before them. It is built from fake and
    // is handed a pointer to stepped.
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<QWidget> window;

    // The delegate on the fakes, with the stepped queue unless told otherwise.
    void makeDelegate(bool realQueue) {
        // A null mainQueue stands for the real queue. The assignment drops any earlier delegate
        // together with its timing, so a test that wants another fade has to set it after this
        // call.
        delegate = fake->makeDelegate({.mainQueue = realQueue ? nullptr : &stepped});
        delegate->timing.toastFade = 0.02;
    }

    // The caller owns the window. One that is not exposed in time only gives a warning, and the
    // test goes on to its own checks.
    std::unique_ptr<QWidget> showWindow(int width, int height, const QString& name) {
        auto w = std::make_unique<QWidget>();
        w->setObjectName(name);
        w->resize(width, height);
        w->show();
        if (!QTest::qWaitForWindowExposed(w.get()))
            qWarning("window not exposed");
        return w;
    }

    // Looks at direct children only, so a toast counts just for the window it was put on. Callers
    // take value(0), which is null for an empty list, and verify it before use.
    static QList<ToastOverlay*> toastsIn(const QWidget* w) {
        return w->findChildren<ToastOverlay*>(QString(), Qt::FindDirectChildrenOnly);
    }

    static void follow(ToastOverlay* toast, StageLog* into) {
        // The toast is already fading in when showToast() returns, so no signal will report that
        // stage. It is recorded by hand here to make the list start at fadingIn.
        into->stages << toast->stage();
        into->opacities << toast->opacity();
        // With the toast as context the connection ends when the toast does. The log is held by
        // plain pointer and has to outlive the signals.
        QObject::connect(toast, &ToastOverlay::stageChanged, toast, [toast, into](Stage s) {
            into->stages << s;
            into->opacities << toast->opacity();
        });
    }

private Q_SLOTS:
    void init() {
        log.clear();
        // The capture writes into log, so log is emptied before it starts.
        capture.emplace(log);
        stepped.delayed.clear();
        fake = std::make_unique<FakeDesktop>();
        makeDelegate(false);
    }

    void cleanup() {
        // The capture goes first, so nothing said during teardown lands in log. The window
        // follows, taking any toast still on it along, while the delegate and the fake still
        // exist.
        capture.reset();
        window.reset();
        delegate.reset();
        fake.reset();
        // A test may end with waits that were never fired; their callbacks must not reach the next
        // test.
        stepped.delayed.clear();
    }

    void placedAtTheBottomCentre_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QRect>("frame");
        // x is half the spare width, (450 - 300) / 2 = 75. y leaves 40 pixels under a panel 60
        // high: 600 - 60 - 40 = 500.
        QTest::newRow("settings window") << 450 << 600 << QRect(75, 500, 300, 60);
        QTest::newRow("exactly as wide") << 300 << 200 << QRect(0, 100, 300, 60);
        // Narrower than the panel: it starts left of the window and is clipped.
        QTest::newRow("narrow") << 200 << 150 << QRect(-50, 50, 300, 60);
    }
    void placedAtTheBottomCentre() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QRect, frame);
        window = showWindow(width, height, "host");
        delegate->showToast("Processing text with Anthropic...", 2.0);
        // Compares the whole log, so a second line would fail as well.
        QCOMPARE(log, QStringList{"TOAST: Processing text with Anthropic..."});
        const auto toasts = toastsIn(window.get());
        QCOMPARE(toasts.size(), 1);
        ToastOverlay* toast = toasts.first();
        QCOMPARE(toast->geometry(), frame);
        QVERIFY(toast->isVisible());
        // The icon is centred in height: (60 - 24) / 2 = 18. The label starts 14 pixels after the
        // icon ends at 40, and ends at 54 + 230 = 284, which leaves 16 on the right as on the
        // left.
        QCOMPARE(toast->iconView()->geometry(), QRect(16, 18, 24, 24));
        QCOMPARE(toast->label()->geometry(), QRect(54, 0, 230, 60));
        QCOMPARE(toast->label()->text(), QStringLiteral("Processing text with Anthropic..."));
        QCOMPARE(toast->label()->font().pixelSize(), 13);
        QCOMPARE(toast->label()->font().weight(), QFont::Medium);
        QCOMPARE(toast->label()->textFormat(), Qt::PlainText);
        // Only the horizontal part is compared; the mask drops the vertical flags.
        QCOMPARE(toast->label()->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
    }

    // The panel keeps its distance from the window's bottom edge.
    void followsTheHostsSize() {
        window = showWindow(450, 600, "host");
        delegate->showToast("resize", 2.0);
        ToastOverlay* toast = toastsIn(window.get()).value(0);
        QVERIFY(toast);
        // The new place follows the same sums: (500 - 300) / 2 = 100 and 300 - 60 - 40 = 200.
        window->resize(500, 300);
        QTRY_COMPARE(toast->geometry(), QRect(100, 200, 300, 60));
    }

    void iconTintedInTheAccentColour() {
        window = showWindow(450, 600, "host");
        delegate->showToast("icon", 2.0);
        ToastOverlay* toast = toastsIn(window.get()).value(0);
        QVERIFY(toast);
        const QPixmap pixmap = toast->iconView()->pixmap();
        QVERIFY(!pixmap.isNull());
        // Measured in device-independent pixels, so the check also holds on a scaled screen, where
        // the pixmap has more real pixels.
        QCOMPARE(pixmap.deviceIndependentSize(), QSizeF(24, 24));
        // The glyph tinted in the selection colour, or the stand-in bubble in
        // green when the glyph cannot be drawn.
        const bool glyph = QSvgRenderer(AppDelegate::nuvrelIconSVG.toUtf8()).isValid();
        const QColor expected =
            glyph ? window->palette().color(QPalette::Highlight) : QColor(52, 199, 89);
        // ARGB32 is not premultiplied, so a pixel's colour can be compared directly with the
        // expected one.
        const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
        int painted = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = QColor::fromRgba(image.pixel(x, y));
                // Partly transparent pixels, such as smoothed edges, are left out; only solid ones
                // must match the colour exactly.
                if (c.alpha() < 255)
                    continue;
                ++painted;
                QCOMPARE(c.rgb(), expected.rgb());
            }
        // Without this a fully transparent icon would pass, as the loop would have compared
        // nothing.
        QVERIFY(painted > 0);
    }

    void emptyMessage() {
        window = showWindow(450, 600, "host");
        // An empty message still gets a panel with its icon, and the log line keeps its prefix and
        // trailing space.
        delegate->showToast(QString(), 2.0);
        QCOMPARE(log, QStringList{"TOAST: "});
        ToastOverlay* toast = toastsIn(window.get()).value(0);
        QVERIFY(toast);
        QCOMPARE(toast->label()->text(), QString());
        QVERIFY(!toast->iconView()->pixmap().isNull());
    }

    // At most two lines of 230 pixels; more is cut with an ellipsis.
    void twoLinesAtMost_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("lines");
        QTest::addColumn<bool>("elided");
        QTest::newRow("one line") << "✅ Text enhanced! Ready to paste." << 1 << false;
        QTest::newRow("two lines")
            << "Enhanced text is now on your clipboard, ready to paste" << 2 << false;
        QTest::newRow("long")
            << QString("The quick brown fox jumps over the lazy dog. ").repeated(6) << 2 << true;
        // 400 letters without a space offer no word boundary, so the text has to be broken inside
        // the word.
        QTest::newRow("one long word") << QString("x").repeated(400) << 2 << true;
    }
    void twoLinesAtMost() {
        QFETCH(QString, message);
        QFETCH(int, lines);
        QFETCH(bool, elided);
        window = showWindow(450, 600, "host");
        delegate->showToast(message, 2.0);
        ToastOverlay* toast = toastsIn(window.get()).value(0);
        QVERIFY(toast);
        // The toast keeps the full message; only the label's text is wrapped and cut.
        QCOMPARE(toast->message(), message);
        const QString shown = toast->label()->text();
        const QStringList parts = shown.split(u'\n');
        const QFontMetrics metrics(toast->label()->font());
        if (lines == 2 && !elided) {
            // The widths depend on the installed font. Up to 230 pixels the message fits on one
            // line. Two full lines would hold 460, but breaking at words leaves gaps, so above 400
            // two lines are not taken for granted and the row is skipped.
            const int advance = metrics.horizontalAdvance(message);
            if (advance <= 230 || advance > 400)
                QSKIP("the font here does not need exactly two lines for this message");
        }
        QCOMPARE(parts.size(), lines);
        for (const QString& part : parts)
            QVERIFY2(metrics.horizontalAdvance(part) <= 230, qPrintable(part));
        // The first line must be an unchanged beginning of the message, even when the rest is cut.
        QVERIFY(message.startsWith(parts.first()));
        QCOMPARE(shown.endsWith(QChar(0x2026)), elided);
        // Wrapping may turn a space into a line break. With breaks and spaces removed on both
        // sides, the remaining characters must be identical, so nothing was lost.
        if (!elided)
            QCOMPARE(QString(shown).replace(u'\n', u' ').remove(u' '),
                     QString(message).remove(u' '));
        // Taller than two lines would not fit: the label shows what it was given.
        QVERIFY(metrics.lineSpacing() * parts.size() <= 60);
    }

    // Fade in, wait the duration, fade out, gone: in that order and no other.
    void fadesInWaitsFadesOutAndGoes() {
        window = showWindow(450, 600, "host");
        delegate->timing.toastFade = 0.05;
        delegate->showToast("stages", 2.0);
        // QPointer turns null when the toast is deleted, which is how the tests see that the panel
        // is really gone and not just hidden.
        QPointer<ToastOverlay> toast = toastsIn(window.get()).value(0);
        QVERIFY(toast);
        StageLog seen;
        follow(toast, &seen);
        QCOMPARE(seen.stages, QList<Stage>{Stage::fadingIn});
        QVERIFY(toast->opacity() < 1.0);

        QTRY_COMPARE(toast->stage(), Stage::shown);
        QCOMPARE(toast->opacity(), 1.0);
        // The wait is the duration, on the main queue, and nothing happens until it ends.
        QCOMPARE(stepped.delayed.size(), 1);
        QCOMPARE(stepped.delayed.first().seconds, 2.0);
        // Runs the event loop for a moment. The stepped queue does not move with the clock, so the
        // stage must not change.
        QTest::qWait(20);
        QCOMPARE(toast->stage(), Stage::shown);

        // The callback runs inside this call, so the next stage can be checked at once without
        // waiting.
        stepped.fireDelayed(0);
        QCOMPARE(toast->stage(), Stage::fadingOut);
        QTRY_VERIFY(toast.isNull());
        QCOMPARE(seen.stages,
                 (QList<Stage>{Stage::fadingIn, Stage::shown, Stage::fadingOut, Stage::removed}));
        // Fully opaque on reaching shown, fully transparent on reaching removed. The removed
        // signal comes while the toast still exists, as follow() reads its opacity then.
        QCOMPARE(seen.opacities.at(1), 1.0);
        QCOMPARE(seen.opacities.at(3), 0.0);
        QVERIFY(toastsIn(window.get()).isEmpty());
    }

    // The real main queue, a duration of 0 and no fade: the fade-out follows
    // the fade-in at once and the panel still goes.
    void zeroDuration() {
        makeDelegate(true);
        delegate->timing.toastFade = 0.0;
        window = showWindow(450, 600, "host");
        delegate->showToast("instant", 0.0);
        QPointer<ToastOverlay> toast = toastsIn(window.get()).value(0);
        QVERIFY(toast);
        StageLog seen;
        // Even with no fade the toast must not run ahead inside showToast(). The later stages need
        // the event loop, so following from here still catches all four.
        follow(toast, &seen);
        QTRY_VERIFY(toast.isNull());
        QCOMPARE(seen.stages,
                 (QList<Stage>{Stage::fadingIn, Stage::shown, Stage::fadingOut, Stage::removed}));
    }

    // The real main queue with the product's own fade: the whole life of a toast.
    void realTiming() {
        makeDelegate(true);
        // Puts back the default timing in place of the short fade set by makeDelegate().
        delegate->timing = AppDelegate::Timing();
        window = showWindow(450, 600, "host");
        delegate->showToast("real", 0.1);
        QPointer<ToastOverlay> toast = toastsIn(window.get()).value(0);
        QVERIFY(toast);
        StageLog seen;
        follow(toast, &seen);
        // The 20 seconds are only an upper limit for a slow machine; the wait ends as soon as the
        // toast is gone.
        QTRY_VERIFY_WITH_TIMEOUT(toast.isNull(), 20000);
        QCOMPARE(seen.stages,
                 (QList<Stage>{Stage::fadingIn, Stage::shown, Stage::fadingOut, Stage::removed}));
    }

    // Two toasts lie on top of each other, each on its own timing.
    void twoToastsOverlap() {
        window = showWindow(450, 600, "host");
        delegate->showToast("first", 2.0);
        delegate->showToast("second", 2.0);
        const auto toasts = toastsIn(window.get());
        QCOMPARE(toasts.size(), 2);
        // The toasts are told apart by message, so the test does not depend on the order of the
        // child list.
        QPointer<ToastOverlay> first =
            toasts.at(0)->message() == "first" ? toasts.at(0) : toasts.at(1);
        QPointer<ToastOverlay> second = first == toasts.at(0) ? toasts.at(1) : toasts.at(0);
        QCOMPARE(second->message(), QStringLiteral("second"));
        QCOMPARE(first->geometry(), second->geometry());
        QTRY_VERIFY(first->stage() == Stage::shown && second->stage() == Stage::shown);
        QCOMPARE(stepped.delayed.size(), 2);

        // One toast's time ends: only that one goes, the other stays as it was.
        stepped.fireDelayed(1);
        // Which toast owns entry 1 depends on which fade-in ended first, so the one that is
        // leaving is found by its stage.
        QPointer<ToastOverlay> going = first->stage() == Stage::fadingOut ? first : second;
        QPointer<ToastOverlay> staying = going == first ? second : first;
        QCOMPARE(going->stage(), Stage::fadingOut);
        QTRY_VERIFY(going.isNull());
        QVERIFY(!staying.isNull());
        QCOMPARE(staying->stage(), Stage::shown);
        QCOMPARE(staying->opacity(), 1.0);
        // Entry 0 stood before the one fired earlier, so its index still holds and it belongs to
        // the toast that stayed.
        stepped.fireDelayed(0);
        QTRY_VERIFY(staying.isNull());
        QCOMPARE(log, (QStringList{"TOAST: first", "TOAST: second"}));
    }

    // No visible window: the log line, and nothing anywhere.
    void noWindow_data() {
        QTest::addColumn<int>("kind");
        QTest::newRow("no window at all") << 0;
        QTest::newRow("hidden window") << 1;
        QTest::newRow("minimized window") << 2;
        QTest::newRow("only a menu open") << 3;
    }
    void noWindow() {
        QFETCH(int, kind);
        // Owns whichever widget the row needs, so it stays alive through the checks and is gone
        // when the test returns.
        std::unique_ptr<QWidget> other;
        if (kind == 1) {
            // Never shown, so it exists as a top-level widget but is not visible.
            other = std::make_unique<QWidget>();
            other->resize(450, 600);
        } else if (kind == 2) {
            other = std::make_unique<QWidget>();
            other->resize(450, 600);
            other->showMinimized();
            QTRY_VERIFY(other->isMinimized());
        } else if (kind == 3) {
            // An open menu is a visible top-level widget too, yet it must not be taken as host.
            auto menu = std::make_unique<QMenu>();
            menu->addAction("Quit");
            menu->popup(QPoint(10, 10));
            QTRY_VERIFY(menu->isVisible());
            other = std::move(menu);
        }
        QCOMPARE(ToastOverlay::hostWindow(), nullptr);
        delegate->showToast("nobody sees this", 2.0);
        QCOMPARE(log, QStringList{"TOAST: nobody sees this"});
        // This searches only below the application object. Top-level widgets are not its children,
        // so the widget of this row is searched separately afterwards.
        const auto all = qApp->findChildren<ToastOverlay*>();
        QVERIFY(all.isEmpty());
        if (other)
            QVERIFY(other->findChildren<ToastOverlay*>().isEmpty());
        // No panel also means no wait: nothing may be left on the queue for a toast that was never
        // made.
        QVERIFY(stepped.delayed.isEmpty());
    }

    // The host is the earliest window still showing, whatever else opens later.
    void hostIsTheFirstWindowInAStableOrder() {
        window = showWindow(450, 600, "settings");
        auto later = showWindow(300, 200, "later");
        auto menu = std::make_unique<QMenu>();
        menu->addAction("Quit");
        menu->popup(QPoint(10, 10));
        QTRY_VERIFY(menu->isVisible());
        // Asked several times, because the answer must not vary between calls while the same
        // windows are open.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(ToastOverlay::hostWindow(), window.get());
        delegate->showToast("which window", 2.0);
        QCOMPARE(toastsIn(window.get()).size(), 1);
        QVERIFY(toastsIn(later.get()).isEmpty());
        QVERIFY(menu->findChildren<ToastOverlay*>().isEmpty());

        // With the first window hidden the next one in order takes over, even though the menu is
        // still open and was opened last.
        window->hide();
        QCOMPARE(ToastOverlay::hostWindow(), later.get());
    }
};

QTEST_MAIN(TestToast)
#include "test_toast.moc"
