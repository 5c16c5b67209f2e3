// Streamed answers over real HTTP between the provider client and the mock
// service on 127.0.0.1: the body asks for a stream, the text arrives in
// pieces while the request runs, and every end (done, error event, error
// status, a service that ignores the stream, a stall and a cancel) comes out
// as one outcome in today's words.

#include "core/log.h"
#include "exchange_test.h"
#include "net/provider_client.h"

#include <QtTest>

#include <memory>

using namespace nuvrel;

namespace {

// One value serves as the key in the settings, as the argument to the base class and as text
// planted in an answer further down, so these uses must stay the same string.
const QString key = QStringLiteral("sk-test-SECRET-0042");

// The prompt's own id is selected, so the selection always points into the one-element list built
// here.
ProcessingSettings settingsFor(const QString& provider) {
    ProcessingSettings s;
    const Prompt prompt = Prompt::make(QStringLiteral("Formal"), QStringLiteral("Be formal"));
    s.prompts = {prompt};
    s.selectedPromptId = prompt.idText();
    s.selectedLanguageRaw = QStringLiteral("English");
    s.selectedProviderRaw = provider;
    s.apiKey = key;
    return s;
}

// Both callbacks of one streamed request write here. Outcomes are kept in a list, not a single
// slot, so that a second delivery shows as a wrong size instead of overwriting the first.
struct Streamed {
    QStringList pieces;
    QList<ProviderOutcome> outcomes;
    // How many pieces had come when the request's outcome arrived.
    qsizetype piecesAtEnd = -1;
};

// Starts the request and hands back the record that its callbacks fill; callers wait on it with
// QTRY macros. Both lambdas hold the shared pointer by value, so a callback that runs after a
// failed test has returned still writes to live memory.
std::shared_ptr<Streamed> stream(ProviderClient& client, const QString& text,
                                 const ProcessingSettings& settings) {
    auto s = std::make_shared<Streamed>();
    client.streamFromProvider(
        text, settings, [s](const QString& piece) { s->pieces << piece; },
        [s](const ProviderOutcome& o) {
            s->outcomes << o;
            s->piecesAtEnd = s->pieces.size();
        });
    return s;
}

} // namespace

class TestStreamExchange : public ExchangeTest {
    Q_OBJECT

public:
    TestStreamExchange() : ExchangeTest(key) {}

private Q_SLOTS:
    void answerGrowsWhileTheRequestRuns_data() {
        QTest::addColumn<QString>("provider");
        QTest::newRow("OpenAI") << "OpenAI";
        QTest::newRow("Anthropic") << "Anthropic";
    }
    void answerGrowsWhileTheRequestRuns() {
        QFETCH(QString, provider);
        // The accented letter and the emoji take more than one byte in UTF-8, and the emoji is two
        // QChars, so text that is cut or decoded wrongly fails the exact comparisons below.
        const QString answer = QStringLiteral("Dear Sir, caf\u00e9 \U0001F600 regards.\n");
        server->setAnswerText(answer);
        MockLlmServer::Reply reply;
        reply.chunkChars = 5;
        // The pause between chunks keeps the answer unfinished after the first piece. Without it
        // the outcome could already be there when the empty list is checked.
        reply.chunkMs = 20;
        server->setDefaultReply(reply);
        ProviderClient client;
        const auto s = stream(client, "hello", settingsFor(provider));
        QTRY_VERIFY(!s->pieces.isEmpty());
        // The first piece is shown while the answer is still on its way.
        QVERIFY(s->outcomes.isEmpty());
        QTRY_COMPARE(s->outcomes.size(), 1);
        // A failed outcome has no text, so the fallback makes it a readable mismatch.
        QCOMPARE(s->outcomes.first().text.value_or("<failed>"), answer);
        QCOMPARE(s->pieces.join(QString()), answer);
        // At five characters a chunk this answer makes six chunks. Asking for more than three
        // tolerates some that arrive together but not an answer delivered in one go.
        QVERIFY2(s->pieces.size() > 3, qPrintable(s->pieces.join('|')));

        // Today's body with the one member more, as compact JSON with sorted keys.
        QCOMPARE(server->requests().size(), 1);
        const QByteArray body = server->requests().first().body;
        // The end of the raw bytes is compared because parsing would hide spacing and member
        // order.
        QVERIFY(body.endsWith("\",\"stream\":true,\"temperature\":0.7}"));
        QCOMPARE(QJsonDocument::fromJson(body).object().value("stream"), QJsonValue(true));
        QCOMPARE(QJsonDocument::fromJson(body).object().size(), 5);
    }

    // Both requests go to the same server, so the first recorded body is the plain one and the
    // second the streamed one. Cutting the stream member out of the second must give the first
    // byte for byte.
    void theSameRequestWithoutStreamingIsTodays() {
        ProviderClient client;
        auto outcomes = std::make_shared<QList<ProviderOutcome>>();
        client.sendToProvider("hello", settingsFor("OpenAI"),
                              [outcomes](const ProviderOutcome& o) { outcomes->append(o); });
        QTRY_COMPARE(outcomes->size(), 1);
        const QByteArray plain = server->requests().first().body;
        const auto s = stream(client, "hello", settingsFor("OpenAI"));
        QTRY_COMPARE(s->outcomes.size(), 1);
        QByteArray streamed = server->requests().at(1).body;
        QVERIFY(!plain.contains("stream"));
        QCOMPARE(streamed.replace("\"stream\":true,", ""), plain);
    }

    // Each row sets the mock's reply, the expected error text and whether pieces must have been
    // shown before the end. The last flag tells a stream that broke from one that never began.
    void endsOtherThanDone_data() {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("description"); // empty: the answer
        QTest::addColumn<bool>("piecesBefore");
        QTest::newRow("OpenAI error mid-stream")
            << "OpenAI" << QJsonObject{{"errorAfterChunks", 2}} << "API Error: Overloaded" << true;
        QTest::newRow("Anthropic error event")
            << "Anthropic" << QJsonObject{{"errorAfterChunks", 1}} << "API Error: Overloaded"
            << true;
        QTest::newRow("error status before the stream")
            << "OpenAI"
            << QJsonObject{{"status", 429},
                           {"body", "{\"error\":{\"message\":\"Slow down\",\"type\":\"rate\"}}"}}
            << "API Error: Slow down\n\nDetailed error: "
               "{\"error\":{\"message\":\"Slow down\",\"type\":\"rate\"}}"
            << false;
        // The text comes with the outcome alone and no piece is reported, so a caller can't build
        // the answer from pieces only.
        QTest::newRow("service ignores the stream")
            << "Anthropic" << QJsonObject{{"ignoreStream", true}} << "" << false;
        QTest::newRow("connection closed half-way")
            << "OpenAI" << QJsonObject{{"mode", "close"}}
            << "Network connection was lost. Please try again." << false;
    }
    void endsOtherThanDone() {
        QFETCH(QString, provider);
        QFETCH(QJsonObject, reply);
        QFETCH(QString, description);
        QFETCH(bool, piecesBefore);
        server->setAnswerText(QStringLiteral("one two three four five"));
        // The result is dereferenced unchecked, so each row must hold JSON that the mock's parser
        // accepts.
        server->setDefaultReply(*MockLlmServer::Reply::fromJson(reply));
        ProviderClient client;
        const auto s = stream(client, "hello", settingsFor(provider));
        QTRY_COMPARE(s->outcomes.size(), 1);
        // One more turn of the event loop lets a queued second outcome arrive before the count is
        // checked again.
        QCoreApplication::processEvents();
        QCOMPARE(s->outcomes.size(), 1);
        const ProviderOutcome& o = s->outcomes.first();
        if (description.isEmpty()) {
            QCOMPARE(o.text.value_or("<failed>"), server->answerText());
        } else {
            QVERIFY(!o.succeeded());
            QCOMPARE(o.error.description, description);
        }
        QCOMPARE(!s->pieces.isEmpty(), piecesBefore);
    }

    // With three characters a chunk the key is spread over seven of them: " sk", "-te", "st-",
    // "SEC", "RET", "-00" and "42 ". No single chunk holds it, so looking at chunks one by one
    // would miss it. The shown text must carry the placeholder, and the outcome must still be an
    // error.
    void aKeySplitAcrossEventsIsNeverShownAndRefused() {
        server->setAnswerText(QStringLiteral("see ") + key + QStringLiteral(" here"));
        MockLlmServer::Reply reply;
        reply.chunkChars = 3;
        server->setDefaultReply(reply);
        ProviderClient client;
        const auto s = stream(client, "hello", settingsFor("OpenAI"));
        QTRY_COMPARE(s->outcomes.size(), 1);
        QCOMPARE(s->outcomes.first().error.description, keyInAnswerMessage);
        const QString shown = s->pieces.join(QString());
        QCOMPARE(shown, QStringLiteral("see [API_KEY] here"));
    }

    // The mock sends "ab" and then nothing, so only the cancel can bring the outcome soon. The
    // piece count taken at that moment shows that no further text slipped in.
    void aStalledStreamIsCancelledAtOnce() {
        server->setAnswerText(QStringLiteral("abcdefghijkl"));
        MockLlmServer::Reply reply;
        reply.chunkChars = 2;
        reply.stallAfterChunks = 1;
        server->setDefaultReply(reply);
        ProviderClient client;
        const auto s = stream(client, "hello", settingsFor("OpenAI"));
        QTRY_COMPARE(s->pieces.join(QString()), QStringLiteral("ab"));
        QVERIFY(s->outcomes.isEmpty());
        client.cancelRunning();
        QTRY_COMPARE(s->outcomes.size(), 1);
        QCOMPARE(s->outcomes.first().error.description, QStringLiteral("Request cancelled"));
        QCOMPARE(s->piecesAtEnd, 1);
    }

    void aStalledStreamEndsAtTheDeadline() {
        server->setAnswerText(QStringLiteral("abcdefghijkl"));
        MockLlmServer::Reply reply;
        reply.chunkChars = 2;
        reply.stallAfterChunks = 1;
        server->setDefaultReply(reply);
        // The transfer timeout is far above the deadlines, so it can't be what ends the request.
        // Both deadlines are 400 ms, which makes the limit the same whichever one applies to a
        // service on 127.0.0.1.
        ProviderClient client(ProviderLimits{
            .transferTimeoutMs = 60000, .deadlineMs = 400, .loopbackDeadlineMs = 400});
        const auto s = stream(client, "hello", settingsFor("OpenAI"));
        QTRY_COMPARE(s->outcomes.size(), 1);
        QCOMPARE(s->outcomes.first().error.description,
                 QStringLiteral("Request timed out. The server is taking too long to respond."));
    }

    // Four chunks of 1000 characters meet a cap of 2000 bytes, so the text alone passes it in the
    // third chunk, before the answer is complete.
    void aStreamBeyondTheCapIsRefused() {
        server->setAnswerText(QString(4000, QLatin1Char('a')));
        MockLlmServer::Reply reply;
        reply.chunkChars = 1000;
        server->setDefaultReply(reply);
        ProviderClient client(ProviderLimits{.maxAnswerBytes = 2000});
        const auto s = stream(client, "hello", settingsFor("OpenAI"));
        QTRY_COMPARE(s->outcomes.size(), 1);
        QVERIFY(!s->outcomes.first().succeeded());
        QVERIFY2(s->outcomes.first().error.description.startsWith("The answer is too large"),
                 qPrintable(s->outcomes.first().error.description));
    }
};

// No widgets are used, so a core application with its event loop is enough for the network and the
// timers.
QTEST_GUILESS_MAIN(TestStreamExchange)
#include "test_stream_exchange.moc"
