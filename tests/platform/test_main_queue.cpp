// The real main queue's timers with delays no timer takes as they are.

#include "platform/linux/qt_main_queue.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtTest>

#include <cmath>
#include <limits>

// Delays go in as a double number of seconds, so the rows can hold values that have no integer
// millisecond form, such as NaN, the infinities and 1e300.
class TestMainQueue : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void delayedBlocksComeDue_data() {
        QTest::addColumn<double>("seconds");
        QTest::newRow("ordinary") << 0.01;
        QTest::newRow("zero") << 0.0;
        QTest::newRow("negative") << -5.0;
        QTest::newRow("NaN") << std::nan("");
        QTest::newRow("negative infinity") << -std::numeric_limits<double>::infinity();
    }
    void delayedBlocksComeDue() {
        QFETCH(double, seconds);
        QtMainQueue queue;
        bool ran = false;
        // A delay that is zero, negative or not a number has to count as due, since QTRY_VERIFY
        // fails if the block hasn't run before its time limit.
        queue.after(seconds, [&ran] { ran = true; });
        QTRY_VERIFY(ran);
    }

    void aHugeDelayWaits_data() {
        QTest::addColumn<double>("seconds");
        QTest::newRow("a year") << 365.0 * 24 * 3600;
        QTest::newRow("1e300") << 1e300;
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity();
    }
    void aHugeDelayWaits() {
        QFETCH(double, seconds);
        QtMainQueue queue;
        bool ran = false;
        queue.after(seconds, [&ran] { ran = true; });
        // qWait runs the event loop, so a delay that had wrapped round to zero or a negative
        // interval would fire within these 200 ms.
        QTest::qWait(200);
        QVERIFY(!ran);
    }

    void aRepeatingTimerNeverSpins_data() {
        QTest::addColumn<double>("interval");
        QTest::newRow("zero") << 0.0;
        QTest::newRow("negative") << -1.0;
        QTest::newRow("NaN") << std::nan("");
    }
    void aRepeatingTimerNeverSpins() {
        QFETCH(double, interval);
        QtMainQueue queue;
        int ticks = 0;
        QElapsedTimer clock;
        // The clock starts before the timer does, so the measured time covers every tick.
        clock.start();
        auto timer = queue.repeating(interval, [&ticks] { ++ticks; });
        QTRY_VERIFY(ticks >= 2); // it does tick
        QTest::qWait(300);
        // Stopped before the count is judged: after 320 ms, for example, the limit is 320 / 10 + 2
        // = 34 ticks.
        timer->invalidate();
        // At most one tick per 10 ms, with room for a late start.
        QVERIFY2(ticks <= clock.elapsed() / 10 + 2,
                 qPrintable(QStringLiteral("%1 ticks in %2 ms").arg(ticks).arg(clock.elapsed())));
    }
};

QTEST_GUILESS_MAIN(TestMainQueue)
#include "test_main_queue.moc"
