#include "core/log.h"

#include <QMutex>
#include <QTextBoundaryFinder>

#include <cstdio>

namespace nuvrel {

namespace {
QMutex& sinkMutex() {
    static QMutex m;
    return m;
}
std::function<void(const QString&)>& sink() {
    static std::function<void(const QString&)> s;
    return s;
}
} // namespace

void logLine(const QString& line) {
    const QByteArray bytes = line.toUtf8();
    QMutexLocker lock(&sinkMutex());
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (sink())
        sink()(line);
}

void setLogSink(std::function<void(const QString&)> s) {
    QMutexLocker lock(&sinkMutex());
    sink() = std::move(s);
}

QString graphemePrefix(const QString& text, int count) {
    if (count <= 0)
        return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int seen = 0;
    qsizetype position = 0;
    while (seen < count) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            return text;
        position = next;
        ++seen;
    }
    return text.left(position);
}

int graphemeCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int n = 0;
    while (finder.toNextBoundary() >= 0 && finder.position() > 0)
        ++n;
    return n;
}

} // namespace nuvrel
