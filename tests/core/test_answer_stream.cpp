// Streamed answers as server-sent events: whatever way the bytes are cut,
// the same text, the same end and the same error come out.

#include "core/answer_stream.h"

#include <QtTest>

using namespace nuvrel;

namespace {

// The rows below spell this text out again, whole or cut in two, so a change here has to be made
// there as well.
const QString key = QStringLiteral("sk-test-0123456789");

// The content goes into the JSON as it is, so a caller passes it already escaped: "\\n" in a row
// is the JSON escape, not a line break that would cut the data line.
QByteArray openAiDelta(const QByteArray& content) {
    return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + content + "\"}}]}\n\n";
}

// The event's type stands both on the event line and in the payload, as in the real protocol; the
// content must come already escaped here too.
QByteArray anthropicDelta(const QByteArray& text) {
    return "event: content_block_delta\ndata: "
           "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
           "\"text\":\"" +
           text + "\"}}\n\n";
}

// Neither event carries answer text. Only the full-stream row begins with them; the other
// Anthropic rows start straight with a delta or an error, so text must not depend on an opening.
const QByteArray anthropicStart =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\"}}\n\n"
    "event: content_block_start\ndata: "
    "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\","
    "\"text\":\"\"}}\n\n";
const QByteArray anthropicStop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

struct Result {
    QString text;
    bool ended = false;
    std::optional<QString> error;
    bool sawEvents = false;
};

// Each call uses a new AnswerStream, so nothing carries over between cuts. The results are read
// only after finish(), by when a last event without its closing blank line must have counted too.
Result run(LLMProvider provider, const QList<QByteArray>& pieces) {
    AnswerStream stream(provider);
    for (const QByteArray& piece : pieces)
        stream.feed(piece);
    stream.finish();
    return {stream.text(), stream.ended(), stream.error(), stream.sawEvents()};
}

} // namespace

// Qt Test runs each slot once per row of the table its _data twin fills. The events rows test the
// parser alone, outcome the verdict on a finished stream, and the last slots the masking of text
// while it is still growing.
class TestAnswerStream : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The ended column is true only where the provider's own end marker or an error arrives; a
    // body that merely stops leaves it false and still keeps its text.
    void events_data() {
        QTest::addColumn<bool>("anthropic");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ended");
        QTest::addColumn<QString>("error"); // empty for none

        QTest::newRow("openai, two deltas and done")
            << false << openAiDelta("Hel") + openAiDelta("lo") + "data: [DONE]\n\n"
            << "Hello" << true << "";
        QTest::newRow("openai, CRLF lines")
            << false
            << QByteArray(openAiDelta("a") + openAiDelta("b") + "data: [DONE]\n\n")
                   .replace("\n", "\r\n")
            << "ab" << true << "";
        // A CR at the end of a piece may be a whole line end or the first half of a CRLF. The cuts
        // in events() produce both cases, here and in the CRLF rows.
        QTest::newRow("openai, bare CR lines")
            << false << QByteArray(openAiDelta("a") + openAiDelta("b")).replace("\n", "\r") << "ab"
            << false << "";
        QTest::newRow("openai, comments and keep-alives skipped")
            << false
            << ": OPENROUTER PROCESSING\n\n" + openAiDelta("x") + ":\n\n" + openAiDelta("y") +
                   "data: [DONE]\n\n"
            << "xy" << true << "";
        // Three shapes without text: a delta lacking content, an empty content and an empty
        // choices list. None of them may end the stream or count as an error.
        QTest::newRow("openai, role-only and empty deltas add nothing")
            << false
            << "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n" + openAiDelta("") +
                   openAiDelta("z") + "data: {\"choices\":[]}\n\n"
            << "z" << false << "";
        QTest::newRow("openai, done early: the rest is ignored")
            << false << openAiDelta("one") + "data: [DONE]\n\n" + openAiDelta("two") << "one"
            << true << "";
        QTest::newRow("openai, no done: what came is the answer")
            << false << openAiDelta("no end") << "no end" << false << "";
        QTest::newRow("openai, last event without its blank line")
            << false << openAiDelta("a") + "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}"
            << "ab" << false << "";
        // The text before the error is kept, the error itself ends the stream, and the delta after
        // it is dropped.
        QTest::newRow("openai, error object mid-stream")
            << false
            << openAiDelta("par") +
                   "data: {\"error\":{\"message\":\"Rate limit reached\",\"type\":\"x\"}}\n\n" +
                   openAiDelta("never")
            << "par" << true << "API Error: Rate limit reached";
        // The raw bytes are a two-byte and a three-byte UTF-8 character, and the last two escapes
        // are one surrogate pair. The cuts fall inside each of them, so decoding piece by piece
        // would garble the text.
        QTest::newRow("openai, escapes and non-ASCII")
            << false << openAiDelta("line\\nnext \\\"q\\\" \xc3\xa9\xe2\x82\xac \\ud83d\\ude00")
            << QStringLiteral("line\nnext \"q\" \u00e9\u20ac \U0001F600") << false << "";
        // Neither data line is valid JSON alone. Joined with a line break, which JSON allows
        // between tokens, they form one payload.
        QTest::newRow("openai, data split over two data lines")
            << false
            << QByteArray("data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"j\"}}]}\n\n")
            << "j" << false << "";
        QTest::newRow("openai, one event's two data lines in CRLF")
            << false
            << QByteArray("data: {\"choices\":[{\"delta\":\r\ndata: {\"content\":\"j\"}}]}\r\n\r\n")
            << "j" << false << "";
        QTest::newRow("openai, unknown fields and junk lines")
            << false << "id: 7\nretry: 100\nfoo: bar\nnocolon\n\n" + openAiDelta("k") << "k"
            << false << "";
        QTest::newRow("anthropic, full stream")
            << true
            << anthropicStart + anthropicDelta("Hi") + anthropicDelta(" there") +
                   "event: ping\ndata: {\"type\": \"ping\"}\n\n" +
                   "event: content_block_stop\ndata: {\"type\":\"content_block_stop\"}\n\n" +
                   "event: message_delta\ndata: "
                   "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n" +
                   anthropicStop
            << "Hi there" << true << "";
        QTest::newRow("anthropic, CRLF")
            << true
            << QByteArray(anthropicDelta("a") + anthropicDelta("b") + anthropicStop)
                   .replace("\n", "\r\n")
            << "ab" << true << "";
        QTest::newRow("anthropic, other delta types add nothing")
            << true
            << "event: content_block_delta\ndata: {\"type\":\"content_block_delta\","
               "\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{}\"}}\n\n" +
                   anthropicDelta("t")
            << "t" << false << "";
        QTest::newRow("anthropic, error event")
            << true
            << anthropicDelta("half") +
                   "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":"
                   "\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n"
            << "half" << true << "API Error: Overloaded";
        // Without a message the error's type is reported in its place, behind its own prefix.
        QTest::newRow("anthropic, error event with a type only")
            << true
            << QByteArray("event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":"
                          "\"overloaded_error\"}}\n\n")
            << "" << true << "API Error: Error type: overloaded_error";
        QTest::newRow("anthropic, stop early")
            << true << anthropicDelta("a") + anthropicStop + anthropicDelta("b") << "a" << true
            << "";
        // The marker belongs to the OpenAI format. Here it must neither end the stream nor stop
        // the delta after it, hence "ab" and not ended.
        QTest::newRow("anthropic, [DONE] is no end and no text")
            << true << anthropicDelta("a") + "data: [DONE]\n\n" + anthropicDelta("b") << "ab"
            << false << "";
        QTest::newRow("anthropic, event line missing: the payload's type serves")
            << true
            << QByteArray(
                   "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":"
                   "\"text_delta\",\"text\":\"p\"}}\n\ndata: {\"type\":\"message_stop\"}\n\n")
            << "p" << true << "";
    }
    // Runs each body whole, in two pieces at every position, and byte by byte, expecting the same
    // result. The positions include 0 and the body's size, so empty pieces are fed as well: a body
    // of 100 bytes gives 101 two-piece runs.
    void events() {
        QFETCH(bool, anthropic);
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        QFETCH(bool, ended);
        QFETCH(QString, error);
        const LLMProvider provider = anthropic ? LLMProvider::anthropic : LLMProvider::openAI;

        // A failed QVERIFY2 returns from this lambda, not from events(), so the later cuts are
        // still tried; the text in how tells which cut failed.
        auto check = [&](const Result& r, const QString& how) {
            QVERIFY2(r.text == text, qPrintable(how + ": " + r.text));
            QVERIFY2(r.ended == ended, qPrintable(how));
            QVERIFY2(r.error.value_or(QString()) == error, qPrintable(how));
            QVERIFY2(r.sawEvents, qPrintable(how));
        };
        check(run(provider, {body}), QStringLiteral("whole"));
        // Cut anywhere: inside a field name, a character, between CR and LF.
        for (qsizetype cut = 0; cut <= body.size(); ++cut)
            check(run(provider, {body.first(cut), body.sliced(cut)}),
                  QStringLiteral("cut at %1").arg(cut));
        // One cut tests a single boundary; this run also catches state that is lost when a line or
        // character spans many pieces.
        QList<QByteArray> bytes;
        for (char c : body)
            bytes << QByteArray(1, c);
        check(run(provider, bytes), QStringLiteral("byte by byte"));
    }

    // The body does hold an answer, yet it has no event lines: the text must stay empty, and
    // sawEvents() is what tells such a reply from a stream.
    void wholeJsonBodyIsNoStream() {
        AnswerStream stream(LLMProvider::openAI);
        stream.feed(R"({"choices":[{"message":{"content":"Hi"}}]})");
        stream.finish();
        QVERIFY(!stream.sawEvents());
        QCOMPARE(stream.text(), QString());
    }

    void outcome_data() {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<QString>("answer"); // empty: a failure
        QTest::addColumn<QString>("description");
        // The spaces at both ends survive: blankness is judged without trimming the answer itself.
        QTest::newRow("answer") << QList<QByteArray>{openAiDelta(" keep spaces ")}
                                << " keep spaces "
                                << "";
        // Neither piece contains the key, but the joined text does, so the check has to look at
        // the whole answer.
        QTest::newRow("key split across two events, refused")
            << QList<QByteArray>{openAiDelta("see sk-test-01"), openAiDelta("23456789 here")} << ""
            << keyInAnswerMessage;
        QTest::newRow("blank answer refused")
            << QList<QByteArray>{openAiDelta(" \\n "), "data: [DONE]\n\n"} << ""
            << emptyAnswerMessage;
        // A key in an error is masked and the message kept, whereas a key in an answer refuses the
        // answer.
        QTest::newRow("error masks the key")
            << QList<QByteArray>{"data: {\"error\":{\"message\":\"bad key sk-test-0123456789\"}}"
                                 "\n\n"}
            << ""
            << "API Error: bad key [API_KEY]";
    }
    void outcome() {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QString, answer);
        QFETCH(QString, description);
        AnswerStream stream(LLMProvider::openAI);
        for (const QByteArray& piece : pieces)
            stream.feed(piece);
        stream.finish();
        const ProviderOutcome o = streamOutcome(stream, key);
        if (answer.isEmpty()) {
            QVERIFY(!o.succeeded());
            QCOMPARE(o.error.description, description);
            QVERIFY(!o.error.description.contains(key));
        } else {
            QVERIFY(o.succeeded());
            QCOMPARE(*o.text, answer);
        }
    }

    // Whatever the pieces, what is shown adds up to the masked answer, and
    // no piece ever shows the key.
    void shownPiecesAreMasked_data() {
        QTest::addColumn<QStringList>("growth"); // the answer as it grows
        QTest::addColumn<QString>("shown");
        QTest::newRow("no key") << QStringList{"ab", "abcd", "abcdef"} << "abcdef";
        QTest::newRow("key whole in one piece")
            << QStringList{"x sk-test-0123456789 y"} << "x [API_KEY] y";
        QTest::newRow("key split across pieces")
            << QStringList{"x sk-te", "x sk-test-0123", "x sk-test-0123456789",
                           "x sk-test-0123456789 y"}
            << "x [API_KEY] y";
        QTest::newRow("key at the very end")
            << QStringList{"a", "a sk-test-0123456789"} << "a [API_KEY]";
        // These 10 characters match the key's beginning and are held back; the space after them
        // rules the key out, and they must then appear unchanged.
        QTest::newRow("a key's beginning that is not the key")
            << QStringList{"sk-test-01", "sk-test-01 done"} << "sk-test-01 done";
        // The match fails at the second "s" and has to start again there: the first "sk-" is
        // ordinary text and must be neither lost nor masked.
        QTest::newRow("two beginnings, the second the key")
            << QStringList{"sk-sk-te", "sk-sk-test-0123456789!"} << "sk-[API_KEY]!";
    }
    void shownPiecesAreMasked() {
        QFETCH(QStringList, growth);
        QFETCH(QString, shown);
        StreamedText text;
        QString all;
        for (qsizetype i = 0; i < growth.size(); ++i) {
            // The last argument is true only for the final step, when nothing more can complete a
            // key and the held text has to come out.
            const QString piece = text.next(growth[i], key, i == growth.size() - 1);
            QVERIFY2(!piece.contains(key), qPrintable(piece));
            all += piece;
            // Pieces that are harmless one by one could still spell the key when joined, so the
            // sum is checked at each step.
            QVERIFY(!all.contains(key));
        }
        QCOMPARE(all, shown);
    }

    // Only what could begin the key waits; the rest shows at once.
    void onlyAPossibleKeyWaits() {
        // "sk-t" could begin the key, so only the space before it is shown. "sk-tea" departs from
        // "sk-tes" and is released in full. The closing "s" is again a possible beginning, but the
        // final call lets it out.
        StreamedText text;
        QCOMPARE(text.next("hello", key, false), "hello");
        QCOMPARE(text.next("hello sk-t", key, false), " ");
        QCOMPARE(text.next("hello sk-tea", key, false), "sk-tea");
        QCOMPARE(text.next("hello sk-tea s", key, true), " s");
    }
};

// A core application is enough, so the test runs without a display.
QTEST_GUILESS_MAIN(TestAnswerStream)
#include "test_answer_stream.moc"
