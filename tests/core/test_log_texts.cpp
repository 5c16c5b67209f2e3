// The texts the log and the alerts show of outside input: cut, kept on one
// line, the key masked; and delays made safe for a timer.

#include "core/delays.h"
#include "core/log.h"
#include "core/provider_protocol.h"
#include "core/run_texts.h"
#include "fakes/log_capture.h"

#include <QtTest>

#include <cmath>
#include <limits>

using namespace nuvrel;

namespace {
const QString ellipsis = QString(QChar(0x2026));
const QString lineMark = QString(QChar(0x23CE));
} // namespace

class TestLogTexts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cutting_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("max");
        QTest::addColumn<QString>("expected");
        QTest::newRow("short stays") << "abc" << 5 << "abc";
        QTest::newRow("exactly the limit stays") << "abcde" << 5 << "abcde";
        QTest::newRow("one more is cut") << "abcdef" << 5 << "abcd" + ellipsis;
        QTest::newRow("surrogate pair kept whole")
            << QStringLiteral("abc\U0001F600z") << 5 << "abc" + ellipsis;
        QTest::newRow("nothing allowed") << "abc" << 0 << "";
    }
    void cutting() {
        QFETCH(QString, text);
        QFETCH(int, max);
        QFETCH(QString, expected);
        const QString cut = cutText(text, max);
        QCOMPARE(cut, expected);
        QVERIFY(cut.size() <= max);
    }

    void lineBreaksShowAsAMark_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("LF") << "a\nb"
                            << "a" + lineMark + "b";
        QTest::newRow("CR LF is one") << "a\r\nb"
                                      << "a" + lineMark + "b";
        QTest::newRow("CR") << "a\rb"
                            << "a" + lineMark + "b";
        QTest::newRow("two LF") << "a\n\nb"
                                << "a" + lineMark + lineMark + "b";
        QTest::newRow("line separator") << QStringLiteral("a\u2028b") << "a" + lineMark + "b";
        QTest::newRow("tab stays") << "a\tb"
                                   << "a\tb";
    }
    void lineBreaksShowAsAMark() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(oneLine(text), expected);
    }

    void userTextExcerpts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "hello"
                               << ""
                               << "hello...";
        QTest::newRow("lines") << "first\nsecond\r\nthird"
                               << ""
                               << "first" + lineMark + "second" + lineMark + "third...";
        QTest::newRow("thirty characters, breaks counted once")
            << QString(28, 'x') + "\r\nyz"
            << "" << QString(28, 'x') + lineMark + "y...";
        QTest::newRow("the stored key") << "my key: abc-custom-key ok"
                                        << "abc-custom-key"
                                        << "my key: [API_KEY] ok...";
        QTest::newRow("an OpenAI-shaped key") << "sk-proj-AbCdEfGhIjKlMnOpQrStUv0123"
                                              << ""
                                              << "[API_KEY]...";
        QTest::newRow("an Anthropic-shaped key after text")
            << "key sk-ant-api03-AbCdEfGhIjKlMnOpQrStUv0123 end"
            << ""
            << "key [API_KEY] end...";
        QTest::newRow("a key straddling the cut")
            << QString(20, 'x') + "sk-AbCdEfGhIjKlMnOpQrStUvWxYz"
            << "" << QString(20, 'x') + "[API_KEY]...";
        QTest::newRow("a key after other hyphens") << "-x - a-b sk-AbCdEfGhIjKlMnOpQrStUv0123"
                                                   << ""
                                                   << "-x - a-b [API_KEY]...";
        QTest::newRow("a short sk- word stays") << "ask-me later"
                                                << ""
                                                << "ask-me later...";
    }
    void userTextExcerpts() {
        QFETCH(QString, text);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        QCOMPARE(userTextExcerpt(text, key), expected);
    }

    void logLinesAreBounded() {
        QStringList lines;
        std::optional<LogCapture> capture(std::in_place, lines);
        logLine(QString(5 * 1024 * 1024, QLatin1Char('e')));
        logLine(QStringLiteral("short"));
        capture.reset();
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0].size(), maxLogLineLength);
        QVERIFY(lines[0].endsWith(ellipsis));
        QCOMPARE(lines[1], QStringLiteral("short"));
    }

    void maskingNeverLeavesTheKey_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("key");
        QTest::newRow("ordinary") << "a sk-1234 b"
                                  << "sk-1234";
        QTest::newRow("key inside the mark") << "API"
                                             << "API";
        QTest::newRow("key is the mark") << "[API_KEY]"
                                         << "[API_KEY]";
        QTest::newRow("mark completes the key") << "YY[API"
                                                << "Y[API";
        QTest::newRow("JSON-escaped key")
            << QStringLiteral("x \"a\\\"b\" y") << QStringLiteral("a\"b");
        QTest::newRow("removal joins a new one") << "aabb"
                                                 << "ab";
    }
    void maskingNeverLeavesTheKey() {
        QFETCH(QString, text);
        QFETCH(QString, key);
        const QString masked = maskApiKey(text, key);
        QVERIFY2(!masked.contains(key), qPrintable(masked));
    }

    void delays_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<int>("minimum");
        QTest::addColumn<int>("milliseconds");
        const int longest = std::numeric_limits<int>::max();
        QTest::newRow("ordinary") << 0.8 << 0 << 800;
        QTest::newRow("a fraction of a millisecond rounds up") << 0.0001 << 0 << 1;
        QTest::newRow("zero") << 0.0 << 0 << 0;
        QTest::newRow("negative is now") << -3.0 << 0 << 0;
        QTest::newRow("NaN is now") << std::nan("") << 0 << 0;
        QTest::newRow("huge is the longest") << 1e300 << 0 << longest;
        QTest::newRow("infinite is the longest")
            << std::numeric_limits<double>::infinity() << 0 << longest;
        QTest::newRow("just beyond int") << 2147484.0 << 0 << longest;
        QTest::newRow("repeating: not faster than the minimum") << 0.0 << 10 << 10;
        QTest::newRow("repeating: negative") << -1.0 << 10 << 10;
        QTest::newRow("repeating: ordinary") << 0.5 << 10 << 500;
    }
    void delays() {
        QFETCH(double, seconds);
        QFETCH(int, minimum);
        QFETCH(int, milliseconds);
        QCOMPARE(delayMilliseconds(seconds, minimum), milliseconds);
    }
};

QTEST_GUILESS_MAIN(TestLogTexts)
#include "test_log_texts.moc"
