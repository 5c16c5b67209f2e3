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

void logLine(const QString& text) {
    const QString line = cutText(text, maxLogLineLength);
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

QString cutText(const QString& text, int max) {
    if (text.size() <= max)
        return text;
    if (max <= 0)
        return {};
    qsizetype keep = max - 1;
    if (keep > 0 && text.at(keep - 1).isHighSurrogate())
        --keep;
    return text.left(keep) + QChar(0x2026);
}

QString oneLine(const QString& text) {
    static const QString mark = QStringLiteral("\u23CE");
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        switch (c.unicode()) {
        case '\r':
            if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
            out += mark;
            break;
        case '\n':
        case 0x0B:   // vertical tab
        case 0x0C:   // form feed
        case 0x85:   // next line
        case 0x2028: // line separator
        case 0x2029: // paragraph separator
            out += mark;
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace nuvrel
