/*
 * Splits both texts into words, fills a table of common-subsequence lengths from the ends
 * backwards, then walks it forwards to emit kept, removed and added pieces. Neighbours of one kind
 * are joined on the way, and diffHtml() renders the result.
 */
#include "core/word_diff.h"

#include <QStringList>

#include <vector>

namespace nuvrel {

namespace {

// Words with the blanks that follow them; leading blanks are a token of their own.
QStringList tokens(const QString& text) {
    // Joined again, the tokens give back the text exactly: "  a b" splits into "  ", "a " and "b".
    QStringList out;
    qsizetype start = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        while (i < text.size() && !text.at(i).isSpace())
            ++i;
        while (i < text.size() && text.at(i).isSpace())
            ++i;
        out << text.mid(start, i - start);
        start = i;
    }
    return out;
}

// The comparison's table grows with the product of the two word counts.
constexpr qsizetype maxCells = 4'000'000;

void append(QList<DiffPiece>& pieces, DiffPiece::Kind kind, const QString& text) {
    if (text.isEmpty())
        return;
    if (!pieces.isEmpty() && pieces.last().kind == kind)
        pieces.last().text += text;
    else
        pieces.append({kind, text});
}

} // namespace

QList<DiffPiece> wordDiff(const QString& before, const QString& after) {
    const QStringList a = tokens(before);
    const QStringList b = tokens(after);
    QList<DiffPiece> pieces;
    // The extra 1 is the table's border: 1999 tokens on each side need 2000 * 2000 cells and still
    // fit, 2000 on each side do not.
    if ((a.size() + 1) * (b.size() + 1) > maxCells) {
        append(pieces, DiffPiece::Kind::removed, before);
        append(pieces, DiffPiece::Kind::added, after);
        return pieces;
    }
    // Words compare without their trailing blanks, so a changed line break
    // alone marks nothing.
    const auto same = [&](qsizetype i, qsizetype j) {
        return QStringView(a[i]).trimmed() == QStringView(b[j]).trimmed();
    };
    const qsizetype n = a.size();
    const qsizetype m = b.size();
    // at(i, j) counts the words common to a from i and b from j. The last row and column stay 0,
    // so the backward fill can read i + 1 and j + 1 without bounds checks.
    std::vector<int> lcs(size_t((n + 1) * (m + 1)), 0);
    const auto at = [&](qsizetype i, qsizetype j) -> int& { return lcs[size_t(i * (m + 1) + j)]; };
    for (qsizetype i = n - 1; i >= 0; --i)
        for (qsizetype j = m - 1; j >= 0; --j)
            at(i, j) = same(i, j) ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    qsizetype i = 0;
    qsizetype j = 0;
    QString removed;
    QString added;
    const auto flush = [&] {
        append(pieces, DiffPiece::Kind::removed, std::exchange(removed, {}));
        append(pieces, DiffPiece::Kind::added, std::exchange(added, {}));
    };
    // A tie takes the added word first, yet flush() still puts removals ahead: "a b" to "a c"
    // gives same "a ", removed "b", added "c".
    while (i < n || j < m) {
        if (i < n && j < m && same(i, j)) {
            flush();
            // Kept words carry the blanks of the new text, so same and added pieces together
            // rebuild `after` exactly.
            append(pieces, DiffPiece::Kind::same, b[j]);
            ++i;
            ++j;
        } else if (j < m && (i == n || at(i, j + 1) >= at(i + 1, j))) {
            added += b[j++];
        } else {
            removed += a[i++];
        }
    }
    flush();
    return pieces;
}

QString diffHtml(const QList<DiffPiece>& pieces) {
    QString html = QStringLiteral("<div style=\"white-space: pre-wrap\">");
    for (const DiffPiece& piece : pieces) {
        // Escaped before the tags go round it, so markup in the text shows as plain characters.
        const QString text = piece.text.toHtmlEscaped();
        switch (piece.kind) {
        case DiffPiece::Kind::same:
            html += text;
            break;
        case DiffPiece::Kind::added:
            html += QStringLiteral("<u style=\"color:#26a269\">") + text + QStringLiteral("</u>");
            break;
        case DiffPiece::Kind::removed:
            html += QStringLiteral("<s style=\"color:#c01c28\">") + text + QStringLiteral("</s>");
            break;
        }
    }
    return html + QStringLiteral("</div>");
}

} // namespace nuvrel
