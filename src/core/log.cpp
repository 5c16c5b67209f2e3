#include "core/log.h"

#include <QMutex>
#include <QTextBoundaryFinder>

#include <algorithm>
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
    // The boundary rules look at the character after a boundary and at those
    // before it, never further ahead: every boundary short of a window's end
    // is where it is in the whole text. So a long text is read only as far as
    // the prefix needs, and the window grows when that is not far enough.
    qsizetype window = std::min<qsizetype>(text.size(), qsizetype(count) * 4 + 64);
    for (;;) {
        const QStringView view = QStringView(text).left(window);
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, view);
        int seen = 0;
        qsizetype position = 0;
        while (seen < count) {
            const qsizetype next = finder.toNextBoundary();
            if (next < 0)
                break;
            position = next;
            ++seen;
        }
        if (window == text.size())
            return seen < count ? text : text.left(position);
        if (seen == count && position < window)
            return text.left(position);
        window = std::min<qsizetype>(text.size(), window * 2);
    }
}

int graphemeCount(const QString& text) {
    // Below U+0300 every character is a cluster of its own, except CR LF,
    // which is one: a plain text needs no boundary analysis.
    qsizetype pairs = 0;
    bool plain = true;
    const char16_t* const begin = reinterpret_cast<const char16_t*>(text.utf16());
    const char16_t* const end = begin + text.size();
    for (const char16_t* c = begin; c != end; ++c) {
        if (*c >= 0x300) {
            plain = false;
            break;
        }
        if (*c == u'\n' && c != begin && c[-1] == u'\r')
            ++pairs;
    }
    if (plain)
        return int(text.size() - pairs);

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
