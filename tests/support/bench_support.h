#pragma once

// Shared by the benchmark drivers (bench/): waiting for a condition while
// every event is handled the moment it comes, and texts of a given size.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <functional>

namespace bench {

// Sleeps until an event comes and handles it at once, so a timestamp taken
// in a handler is taken when its event arrives (QTest::qWaitFor naps 10 ms
// between looks). A condition that no event announces (a file, another
// program's state) is looked at every `pollMs` as well; 0: only after events.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs, int pollMs = 0) {
    const QDeadlineTimer deadline(timeoutMs, Qt::PreciseTimer);
    QTimer wake;
    // A coarse timer may fire a little before the deadline, and a wait with
    // no timer left would then sleep for good.
    wake.setTimerType(Qt::PreciseTimer);
    if (pollMs > 0)
        wake.start(pollMs);
    else
        wake.setSingleShot(true);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        if (!wake.isActive())
            wake.start(int(std::max<qint64>(1, deadline.remainingTime())));
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A text of `bytes` UTF-8 bytes (all ASCII) that starts with `head`, so
// texts of different heads differ.
inline QString textOfSize(const QString& head, qsizetype bytes) {
    QString text = head + QLatin1Char(' ');
    static const QString words = QStringLiteral("the quick brown fox jumps over the lazy dog ");
    while (text.size() < bytes)
        text += words;
    text.truncate(bytes);
    return text;
}

} // namespace bench
