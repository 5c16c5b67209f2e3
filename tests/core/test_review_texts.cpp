// The review window's pure parts: the word marking of changes, and the
// recent answers' list and titles.

#include "core/recent_answers.h"
#include "core/word_diff.h"

#include <QtTest>

using namespace nuvrel;

using Kind = DiffPiece::Kind;
// Lets a table column carry a list of pieces: addColumn and QFETCH need a type known to Qt's
// meta-type system.
Q_DECLARE_METATYPE(QList<DiffPiece>)

class TestReviewTexts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void diff_data() {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<QList<DiffPiece>>("pieces");
        QTest::newRow("unchanged") << "a b c"
                                   << "a b c" << QList<DiffPiece>{{Kind::same, "a b c"}};
        // A piece includes the blank after its word, and the removed word comes before the one
        // that replaces it.
        QTest::newRow("one word replaced") << "the quick fox"
                                           << "the slow fox"
                                           << QList<DiffPiece>{{Kind::same, "the "},
                                                               {Kind::removed, "quick "},
                                                               {Kind::added, "slow "},
                                                               {Kind::same, "fox"}};
        QTest::newRow("words added at the end")
            << "Hello"
            << "Hello there, friend"
            << QList<DiffPiece>{{Kind::same, "Hello "}, {Kind::added, "there, friend"}};
        // With equal neighbours the first "very" is kept and the second is the one marked as
        // removed.
        QTest::newRow("word removed")
            << "very very good"
            << "very good"
            << QList<DiffPiece>{
                   {Kind::same, "very "}, {Kind::removed, "very "}, {Kind::same, "good"}};
        // Words are compared without their blanks, and a kept piece shows the answer's blank: a
        // space here, not the old line feed.
        QTest::newRow("changed blanks alone mark nothing")
            << "a\nb"
            << "a b" << QList<DiffPiece>{{Kind::same, "a b"}};
        QTest::newRow("from nothing") << ""
                                      << "new" << QList<DiffPiece>{{Kind::added, "new"}};
    }
    void diff() {
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(QList<DiffPiece>, pieces);
        const QList<DiffPiece> got = wordDiff(before, after);
        QCOMPARE(got, pieces);
        // The kept and added pieces spell the answer's words.
        QString answer;
        // Leaving out the removed pieces must give the answer again. Both sides are simplified, so
        // only the words and their order count, not the kind of blank between them.
        for (const DiffPiece& p : got)
            if (p.kind != Kind::removed)
                answer += p.text;
        QCOMPARE(answer.simplified(), after.simplified());
    }

    void diffMarksReadWithoutColour() {
        const QString html = diffHtml(wordDiff("a <b> c", "a d c"));
        // Strike-through and underline carry the meaning along with the colours. The text is
        // escaped too: a word such as <b> must show as typed and not act as markup.
        QVERIFY(html.contains("<s style=\"color:#c01c28\">&lt;b&gt; </s>"));
        QVERIFY(html.contains("<u style=\"color:#26a269\">d </u>"));
    }

    void recentKeepsTenNewestFirst() {
        RecentAnswers recent;
        for (int i = 1; i <= 12; ++i)
            recent.add(QString::number(i));
        QCOMPARE(recent.items().size(), 10);
        QCOMPARE(recent.items().first(), "12");
        QCOMPARE(recent.items().last(), "3"); // 1 and 2 dropped
        // Adding an answer that is already listed moves it to the front, so the list neither holds
        // it twice nor grows.
        recent.add("7");
        QCOMPARE(recent.items().first(), "7");
        QCOMPARE(recent.items().count("7"), 1);
        QCOMPARE(recent.items().size(), 10);
        recent.clear();
        QVERIFY(recent.isEmpty());
    }

    void recentTitle_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("title");
        QTest::newRow("short") << "Hi there"
                               << "Hi there";
        // Blanks at the ends go and each run of blanks or line breaks becomes one space, which
        // keeps a title on one line.
        QTest::newRow("one line") << "  Dear Sam,\n\nthanks\r\n"
                                  << "Dear Sam, thanks";
        QTest::newRow("exactly forty") << QString(40, 'x') << QString(40, 'x');
        // The limit is on the answer's characters: 40 stay whole, while 41 become the first 40 and
        // an ellipsis, 41 characters in all.
        QTest::newRow("cut after forty") << QString(41, 'y') << QString(40, 'y') + QChar(0x2026);
    }
    void recentTitle() {
        QFETCH(QString, answer);
        QFETCH(QString, title);
        QCOMPARE(RecentAnswers::title(answer), title);
    }
};

QTEST_GUILESS_MAIN(TestReviewTexts)
#include "test_review_texts.moc"
