#pragma once

#include <QList>
#include <QString>

namespace nuvrel {

// The words an answer kept, added and removed against the original text.
struct DiffPiece {
    enum class Kind { same, added, removed };
    Kind kind = Kind::same;
    QString text; // words with the blanks between them, as they stand

    friend bool operator==(const DiffPiece&, const DiffPiece&) = default;
};

// A word-level difference (longest common subsequence of words; blanks go
// with the word before them). Adjacent pieces of one kind are joined, and
// removed words come before the words added in their place. Texts too long
// for a word-by-word comparison come back as one removal and one addition.
QList<DiffPiece> wordDiff(const QString& before, const QString& after);

// The pieces as rich text: added words green and underlined, removed words
// red and struck through, so the marking reads without colour too.
QString diffHtml(const QList<DiffPiece>& pieces);

} // namespace nuvrel
