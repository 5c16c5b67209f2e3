// Real HTTP exchanges between the provider client and the mock service on
// 127.0.0.1: the bytes that leave, the outcome that comes back, the log.

#include "core/log.h"
#include "exchange_test.h"
#include "net/http_transport.h"
#include "net/provider_client.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkReply>
#include <QTcpServer>
#include <QtTest>

#include <memory>

using namespace nuvrel;

namespace {

// A distinctive text that would not turn up by chance, so a search of the log, an error or a
// request head for it is conclusive.
const QString key = QStringLiteral("sk-test-SECRET-0042");
const QString promptId = QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E");

QString fixture(const char* name) {
    QFile file(QStringLiteral(NUVREL_TEST_FIXTURES "/") + QLatin1String(name));
    // Ends the test program when a fixture can't be opened, so no comparison runs against an empty
    // text.
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", name);
    return QString::fromUtf8(file.readAll());
}

// JSON string content as a compact writer puts it: quotes, backslashes and
// control characters escaped, everything else as UTF-8.
QByteArray jsonEscaped(const QString& text) {
    // Works on the UTF-8 bytes one by one. Bytes of a multi-byte character have their top bit set
    // and so never equal one of the ASCII cases, which keeps such characters whole. Control
    // characters other than line feed, tab and carriage return are passed through as they are, so
    // the test texts must not contain them.
    QByteArray out;
    for (const char c : text.toUtf8()) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The whole body is written out by hand so that the comparison covers every byte. The keys stand
// in alphabetical order, which is how QJsonObject writes them, and there is no white space between
// them.
QByteArray expectedBody(const QString& content, const char* model) {
    return "{\"max_tokens\":4000,\"messages\":[{\"content\":\"" + jsonEscaped(content) +
           "\",\"role\":\"user\"}],\"model\":\"" + model + "\",\"temperature\":0.7}";
}

// Builds settings in which only the selected prompt holds the right text. The other prompt and the
// last used prompt are decoys whose wording would show up in the body if the selection went wrong.
ProcessingSettings settingsFor(const QString& provider, const QString& promptText,
                               const QString& language, const QString& customModel = {}) {
    ProcessingSettings s;
    s.prompts = {Prompt{*parseIdText(QStringLiteral("11111111-1111-1111-1111-111111111111")),
                        QStringLiteral("Other"), QStringLiteral("not this one")},
                 Prompt{*parseIdText(promptId), QStringLiteral("Chosen"), promptText}};
    s.selectedPromptId = promptId;
    s.lastUsedPrompt = QStringLiteral("not the fallback either");
    s.selectedLanguageRaw = language;
    s.selectedProviderRaw = provider;
    s.apiKey = key;
    s.customModel = customModel;
    return s;
}

// The prompt and language that instruction_english.txt was written for, so tests can use that
// fixture as the expected instruction unchanged.
ProcessingSettings plainSettings(const QString& provider) {
    return settingsFor(provider, QStringLiteral("Make it more formal"), QStringLiteral("English"));
}

// What one send produced. The outcomes are kept as a list so that a test can notice a completion
// delivered twice. The flag is true when the outcome came before sendToProvider returned, which is
// how a refusal without any network traffic looks from outside.
struct Run {
    QList<ProviderOutcome> outcomes;
    bool synchronous = false;
    // Needs at least one outcome, so tests check the count first where none might have come.
    const ProviderError& error() const { return outcomes.first().error; }
};

// Sends one text and gathers whatever completions arrive. The wait must be longer than the timeout
// a test sets on its client, or the run comes back without an outcome.
Run send(ProviderClient& client, const QString& text, const ProcessingSettings& settings,
         int waitMs = 10000) {
    // The list is shared with the callback, which may still fire after the wait has ended and this
    // function has returned.
    auto outcomes = std::make_shared<QList<ProviderOutcome>>();
    client.sendToProvider(text, settings,
                          [outcomes](const ProviderOutcome& o) { outcomes->append(o); });
    Run run;
    // Read before the event loop turns for the first time. Any later and an answer from the
    // network could no longer be told from an immediate refusal.
    run.synchronous = !outcomes->isEmpty();
    (void)QTest::qWaitFor([&] { return !outcomes->isEmpty(); }, waitMs);
    // A second completion would be delivered by now.
    QCoreApplication::processEvents();
    run.outcomes = *outcomes;
    return run;
}

// The log shows the body's size and its beginning, never the whole text.
QString bodyLine(const QByteArray& body) {
    // The size counts bytes, while the excerpt is cut after 200 user-perceived characters. The
    // dots are added even when the whole body fits.
    return "- Request Body: (" + QString::number(body.size()) + " bytes) " +
           graphemePrefix(QString::fromUtf8(body), 200) + "...";
}

// The line breaks on both sides make this match a complete header line, so extra characters after
// the value, or a longer name ending in the same letters, don't pass.
QByteArray headerLine(const QByteArray& name, const QString& value) {
    return "\r\n" + name + ": " + value.toUtf8() + "\r\n";
}

} // namespace

class TestProviderExchange : public ExchangeTest {
    Q_OBJECT

public:
    // The base class is given the key so that its cleanup can search the log for it after a test.
    TestProviderExchange() : ExchangeTest(key) {}

private Q_SLOTS:
    // Follows one OpenAI request from the settings to the bytes on the wire, and the answer back
    // to the outcome and the log. The texts hold quotes, line feeds and characters of two, three
    // and four bytes, so a mistake in escaping or in counting the length shows.
    void openAIExchange() {
        const QString promptText = QString::fromUtf8(
            "Rewrite this as a short, warm note.\nKeep \"quoted\" words \xE2\x80\x94 and "
            "caf\xC3\xA9, \xE6\x9D\xB1\xE4\xBA\xAC.");
        const QString text = QString::fromUtf8("Hola, \xC2\xBFqu\xC3\xA9 tal? \xF0\x9F\x91\x8B\n");
        // The blanks and the line feed around the answer must reach the caller, so an answer that
        // came back trimmed would fail.
        const QString answer = QStringLiteral("  Hello, how are you? \n");
        server->setAnswerText(answer);
        ProviderClient client;
        const Run run = send(client, text, settingsFor("OpenAI", promptText, "Spanish"));

        QCOMPARE(run.outcomes.size(), 1);
        // A request that goes out over the network must not complete inside the call, and callers
        // may rely on that order.
        QVERIFY(!run.synchronous);
        QCOMPARE(run.outcomes.first().text.value_or("<failed>"), answer);

        QCOMPARE(server->requests().size(), 1);
        const MockLlmServer::Request request = server->requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QByteArray("/v1/chat/completions"));
        QVERIFY(request.head.contains(headerLine("Authorization", "Bearer " + key)));
        QVERIFY(request.head.contains(headerLine("Content-Type", "application/json")));
        QVERIFY(!request.header("x-api-key"));
        QVERIFY(!request.header("anthropic-version"));
        // The message content is the full instruction, one blank, then the user's text with its
        // final line feed. With no custom model set, the default model name is sent.
        const QByteArray body =
            expectedBody(fixture("instruction_spanish.txt") + ' ' + text, "gpt-4o");
        QCOMPARE(request.body, body);
        QCOMPARE(request.header("Content-Length"), QByteArray::number(body.size()));

        const QString answerBody = QString::fromUtf8(MockLlmServer::openAIAnswer(answer));
        // Guards the expected log lines below: they quote the answer body whole, which holds only
        // while it is shorter than the 200-character excerpt.
        QVERIFY(answerBody.size() < 200);
        // The complete log in order. The headers come sorted by name, with the key replaced by a
        // marker, and the answer is quoted twice, once as it arrived and once when it is parsed.
        QCOMPARE(log,
                 (QStringList{"- Header: Authorization = Bearer [API_KEY]",
                              "- Header: Content-Type = application/json", bodyLine(body),
                              "API Response Status: 200", "Raw API response: " + answerBody + "...",
                              "Parsing response from OpenAI...",
                              "Raw response snippet: " + answerBody + "..."}));
    }

    // The same path for Anthropic, where the key travels in its own header and a version header
    // goes along. The body has the same shape as for OpenAI; the path and the default model
    // differ.
    void anthropicExchange() {
        const QString text = QStringLiteral("please send the report by friday");
        ProviderClient client;
        const Run run = send(client, text, plainSettings("Anthropic"));

        QCOMPARE(run.outcomes.size(), 1);
        QCOMPARE(run.outcomes.first().text.value_or("<failed>"), QStringLiteral("Mock answer"));
        QCOMPARE(server->requests().size(), 1);
        const MockLlmServer::Request request = server->requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QByteArray("/v1/messages"));
        QVERIFY(request.head.contains(headerLine("x-api-key", key)));
        QVERIFY(request.head.contains(headerLine("anthropic-version", "2023-06-01")));
        QVERIFY(request.head.contains(headerLine("Content-Type", "application/json")));
        // The key must not go out a second time in the header the other provider uses.
        QVERIFY(!request.header("Authorization"));
        const QByteArray body = expectedBody(fixture("instruction_english.txt") + ' ' + text,
                                             "claude-3-haiku-20240307");
        QCOMPARE(request.body, body);

        const QString answerBody = QString::fromUtf8(MockLlmServer::anthropicAnswer("Mock answer"));
        // Upper-case letters sort before lower-case ones, so Content-Type comes first here and
        // x-api-key last.
        QCOMPARE(log,
                 (QStringList{"- Header: Content-Type = application/json",
                              "- Header: anthropic-version = 2023-06-01",
                              "- Header: x-api-key = [API_KEY]", bodyLine(body),
                              "API Response Status: 200", "Raw API response: " + answerBody + "...",
                              "Parsing response from Anthropic...",
                              "Raw response snippet: " + answerBody + "..."}));
    }

    // Two kinds of stored names. "GPT4" and "claude3opus" are replaced by the provider's default
    // model, while "gpt-4" and "claude-3-opus" are sent as they are. Blanks around a name are sent
    // too, unlike those around a key.
    void customModel_data() {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("customModel");
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("OpenAI GPT4") << "OpenAI"
                                     << "GPT4" << QByteArray("gpt-4o");
        QTest::newRow("OpenAI gpt-4") << "OpenAI"
                                      << "gpt-4" << QByteArray("gpt-4");
        QTest::newRow("OpenAI untrimmed") << "OpenAI"
                                          << " my-model " << QByteArray(" my-model ");
        QTest::newRow("Anthropic claude3opus")
            << "Anthropic"
            << "claude3opus" << QByteArray("claude-3-haiku-20240307");
        QTest::newRow("Anthropic claude-3-opus") << "Anthropic"
                                                 << "claude-3-opus" << QByteArray("claude-3-opus");
    }
    void customModel() {
        QFETCH(QString, provider);
        QFETCH(QString, customModel);
        QFETCH(QByteArray, sent);
        ProviderClient client;
        ProcessingSettings settings = plainSettings(provider);
        settings.customModel = customModel;
        const Run run = send(client, QStringLiteral("x"), settings);
        QVERIFY(run.outcomes.first().succeeded());
        QCOMPARE(server->requests().size(), 1);
        // Prints the whole body when the model isn't found, since the bare condition would not
        // show what was sent instead.
        QVERIFY2(server->requests().first().body.contains("\"model\":\"" + sent + "\""),
                 server->requests().first().body.constData());
    }

    void pathPrefixAndOtherProviderText() {
        // The base ends in a slash and the provider's path begins with one. The expected path
        // below has a single slash at the joint.
        qputenv("NUVREL_OPENAI_BASE_URL", (server->baseUrl() + "/gateway/").toUtf8());
        ProviderClient client;
        // Any provider text but "Anthropic" speaks OpenAI.
        const Run run = send(client, QStringLiteral("x"), plainSettings("Mistral"));
        QCOMPARE(run.outcomes.first().text.value_or("<failed>"), QStringLiteral("Mock answer"));
        QCOMPARE(server->requests().first().path, QByteArray("/gateway/v1/chat/completions"));
        QVERIFY(server->requests().first().header("Authorization"));
    }

    // One client sends twice while the variable changes in between. Each server must see exactly
    // one request, which fails if the client keeps the address it read first.
    void environmentIsReadForEachRequest() {
        MockLlmServer other;
        QVERIFY(other.listen());
        ProviderClient client;
        QVERIFY(send(client, "x", plainSettings("Anthropic")).outcomes.first().succeeded());
        qputenv("NUVREL_ANTHROPIC_BASE_URL", other.baseUrl().toUtf8());
        QVERIFY(send(client, "x", plainSettings("Anthropic")).outcomes.first().succeeded());
        QCOMPARE(server->requests().size(), 1);
        QCOMPARE(other.requests().size(), 1);
    }

    void emptyKeySendsNothing() {
        // Only a server on this computer is asked without a key.
        qputenv("NUVREL_OPENAI_BASE_URL", "https://llm.example.invalid");
        ProviderClient client;
        ProcessingSettings settings = plainSettings("OpenAI");
        settings.apiKey.clear();
        const Run run = send(client, QStringLiteral("x"), settings);
        // Puts the variable back before the checks, because the second send below has to reach the
        // mock server.
        qputenv("NUVREL_OPENAI_BASE_URL", server->baseUrl().toUtf8());
        // The refusal is delivered inside the call, since there is nothing to wait for.
        QVERIFY(run.synchronous);
        QCOMPARE(run.outcomes.size(), 1);
        QCOMPARE(run.error().domain, QStringLiteral("NuvrelApp"));
        QCOMPARE(run.error().code, 400);
        QCOMPARE(run.error().description,
                 QStringLiteral("Missing API Key. Please set your key in the menu."));
        QCOMPARE(log,
                 QStringList{"ERROR: No API Key is set. Please set your API key via the menu."});

        // Anything the first call had set off would reach the server before this.
        QVERIFY(send(client, "y", plainSettings("OpenAI")).outcomes.first().succeeded());
        // The one connection belongs to the second send, so the first opened none.
        QCOMPARE(server->connectionCount(), 1);
        QCOMPARE(server->requests().size(), 1);
    }

    // Replaces the loader by one that fails, and checks that sending and listing models both
    // report its reason. The count of calls shows that the failure is remembered by the client.
    void withoutTheHttpModuleARunFailsWithTheReason() {
        int made = 0;
        // The factory fills in the reason and returns no transport, which is how a module that
        // can't be opened is reported.
        ProviderClient client([&made](QString* error) -> std::unique_ptr<HttpTransport> {
            ++made;
            *error = QStringLiteral("libnuvrel-http.so: cannot open shared object file");
            return nullptr;
        });
        // Connecting ahead has no callback to report through. It must get past the missing
        // transport quietly and leave the error to the send that follows.
        client.connectAhead(LLMProvider::openAI, server->baseUrl());
        const Run run = send(client, QStringLiteral("x"), plainSettings("OpenAI"));
        QVERIFY(run.synchronous);
        QCOMPARE(run.outcomes.size(), 1);
        QCOMPARE(run.error().domain, QStringLiteral("NuvrelApp"));
        QCOMPARE(run.error().code, 104);
        const QString why =
            "Cannot make requests: libnuvrel-http.so: cannot open shared object file";
        QCOMPARE(run.error().description, why);
        QCOMPARE(log.last(), "ERROR: " + why);

        std::optional<QString> modelsError;
        // The result is read right after the call with no turn of the event loop, so this callback
        // must run before fetchModels returns.
        client.fetchModels(
            LLMProvider::openAI, server->baseUrl(), key,
            [&](const std::optional<QStringList>&, const QString& error) { modelsError = error; });
        // The same reason as for the send, but starting in lower case and without an error object
        // around it.
        QCOMPARE(modelsError.value_or("<not called>"),
                 "cannot make requests: libnuvrel-http.so: cannot open shared object file");
        // Asked once: a module that could not be opened stays so for the process.
        QCOMPARE(made, 1);
        // The server address was valid and reachable throughout, so a connection here would mean
        // that something went around the failed transport.
        QCOMPARE(server->connectionCount(), 0);
    }

    void theHttpModuleIsOpenedWithTheFirstRequest() {
        // The program does not link the network stack; the module brings it.
        QString error;
        // Opens the real module, passing in the function that decides what counts as this
        // computer. On success the error text has to stay empty.
        std::unique_ptr<HttpTransport> transport = loadHttpTransport(&isLoopbackHost, &error);
        QVERIFY2(transport, qPrintable(error));
        QVERIFY(error.isEmpty());
    }

    // A local service often needs no key, so an empty one is accepted there. Both the numeric
    // address and the name localhost have to be recognised.
    void keylessLoopbackSendsNoKeyHeader_data() {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("host");
        QTest::newRow("OpenAI on 127.0.0.1") << "OpenAI"
                                             << "127.0.0.1";
        QTest::newRow("Anthropic on 127.0.0.1") << "Anthropic"
                                                << "127.0.0.1";
        QTest::newRow("OpenAI on localhost") << "OpenAI"
                                             << "localhost";
    }
    void keylessLoopbackSendsNoKeyHeader() {
        QFETCH(QString, provider);
        QFETCH(QString, host);
        const QByteArray base =
            "http://" + host.toUtf8() + ':' + QByteArray::number(server->port());
        qputenv("NUVREL_OPENAI_BASE_URL", base);
        qputenv("NUVREL_ANTHROPIC_BASE_URL", base);
        ProviderClient client;
        ProcessingSettings settings = plainSettings(provider);
        settings.apiKey.clear();
        const Run run = send(client, QStringLiteral("x"), settings);
        QVERIFY(!run.synchronous);
        QCOMPARE(run.outcomes.first().text.value_or("<failed>"), QStringLiteral("Mock answer"));
        QCOMPARE(server->requests().size(), 1);
        const MockLlmServer::Request request = server->requests().first();
        // The header must be absent altogether. An empty one would still be a key header to the
        // service.
        QVERIFY(!request.header("authorization"));
        QVERIFY(!request.header("x-api-key"));
        // The version header doesn't depend on the key: Anthropic gets it here as well, and OpenAI
        // does not.
        QCOMPARE(request.header("anthropic-version").has_value(), provider == "Anthropic");
        QVERIFY(!log.join('\n').contains("No API Key"));
    }

    void storedEndpoint_data() {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("OpenAI") << "OpenAI" << QByteArray("/prefix/v1/chat/completions");
        QTest::newRow("Anthropic") << "Anthropic" << QByteArray("/prefix/v1/messages");
    }
    void storedEndpoint() {
        QFETCH(QString, provider);
        QFETCH(QByteArray, path);
        // The variables take precedence over the stored base, so they have to be out of the way
        // before the stored one can be seen to work.
        qunsetenv("NUVREL_OPENAI_BASE_URL");
        qunsetenv("NUVREL_ANTHROPIC_BASE_URL");
        ProviderClient client;
        ProcessingSettings settings = plainSettings(provider);
        settings.storedBaseUrl = server->baseUrl() + "/prefix/";
        QVERIFY(send(client, "x", settings).outcomes.first().succeeded());
        QCOMPARE(server->requests().size(), 1);
        QCOMPARE(server->requests().first().path, path);

        // The variable still wins over the stored base.
        MockLlmServer other;
        QVERIFY(other.listen());
        qputenv(provider == "Anthropic" ? "NUVREL_ANTHROPIC_BASE_URL" : "NUVREL_OPENAI_BASE_URL",
                other.baseUrl().toUtf8());
        // The same settings now go to the other server: the first stays at one request and the
        // second gets its own.
        QVERIFY(send(client, "y", settings).outcomes.first().succeeded());
        QCOMPARE(server->requests().size(), 1);
        QCOMPARE(other.requests().size(), 1);
    }

    void modelList_data() {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<QByteArray>("target");
        QTest::newRow("OpenAI with a key") << "OpenAI" << true << QByteArray("/v1/models");
        QTest::newRow("OpenAI keyless") << "OpenAI" << false << QByteArray("/v1/models");
        // The query string is part of the recorded path. Anthropic is asked for up to 1000 models
        // in one answer, while OpenAI gets no such parameter.
        QTest::newRow("Anthropic with a key")
            << "Anthropic" << true << QByteArray("/v1/models?limit=1000");
    }
    void modelList() {
        QFETCH(QString, provider);
        QFETCH(bool, withKey);
        QFETCH(QByteArray, target);
        ProviderClient client;
        std::optional<QStringList> models;
        // Starts with a text the client would not send, so the empty error checked below must have
        // been written by the callback.
        QString error = QStringLiteral("<none>");
        bool done = false;
        // No base URL is passed, and the request still has to reach the mock server, as the
        // request count below confirms.
        client.fetchModels(*LLMProvider::fromRawValue(provider), {}, withKey ? key : QString(),
                           [&](const std::optional<QStringList>& m, const QString& e) {
                               models = m;
                               error = e;
                               done = true;
                           });
        QTRY_VERIFY(done);
        QCOMPARE(error, QString());
        // Sorted chat models only: no embedding, speech, image or moderation model.
        QCOMPARE(models,
                 std::optional<QStringList>(QStringList{"gpt-4o", "gpt-4o-mini", "llama3.2:3b"}));
        QCOMPARE(server->requests().size(), 1);
        const MockLlmServer::Request request = server->requests().first();
        QCOMPARE(request.method, "GET");
        QCOMPARE(request.path, target);
        if (provider == "Anthropic") {
            QCOMPARE(request.header("x-api-key"), std::optional<QByteArray>(key.toUtf8()));
            QCOMPARE(request.header("anthropic-version"), std::optional<QByteArray>("2023-06-01"));
            QVERIFY(!request.header("authorization"));
        } else {
            // With a key the header has to match in full. Without one it has to be missing, which
            // the empty optional stands for.
            QCOMPARE(request.header("authorization"),
                     withKey ? std::optional<QByteArray>("Bearer " + key.toUtf8())
                             : std::optional<QByteArray>());
        }
    }

    // Two ways to fail: a status other than success, and a successful answer of valid JSON that
    // has no model list in it.
    void modelListFailure_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        QTest::newRow("401") << 401 << QByteArray(R"({"error":{"message":"no"}})") << "HTTP 401";
        QTest::newRow("not a list")
            << 200 << QByteArray(R"({"object":"list"})") << "the answer holds no model list";
    }
    void modelListFailure() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        MockLlmServer::Reply reply;
        reply.status = status;
        reply.body = body;
        server->enqueueReply(reply);
        ProviderClient client;
        // Filled beforehand, so the check that it is empty proves the callback delivered no list,
        // and not just that nothing was assigned.
        std::optional<QStringList> models{QStringList{"untouched"}};
        QString reason;
        bool done = false;
        client.fetchModels(LLMProvider::openAI, {}, key,
                           [&](const std::optional<QStringList>& m, const QString& e) {
                               models = m;
                               reason = e;
                               done = true;
                           });
        QTRY_VERIFY(done);
        QVERIFY(!models);
        QCOMPARE(reason, error);
    }

    // A model list is a few kilobytes that come at once; whatever else a
    // service sends ends within the list's own deadline and size.
    void modelListBounds_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("announced"); // a Content-Length
        QTest::addColumn<int>("trickleMs");  // 0: all at once
        QTest::addColumn<int>("listed");     // -1: no list
        QTest::addColumn<QString>("error");
        // Built by hand: moc reads this file too.
        const QByteArray open = "{\"data\":[";
        const QByteArray close = "{\"id\":\"z\"}]}";
        const auto entry = [](int i) {
            return "{\"id\":\"m" + QByteArray::number(100000 + i) + "\"},";
        };
        QByteArray endless = open;
        // Each entry takes 17 bytes, so 3 MiB needs about 185,000 of them. The numbers keep six
        // digits throughout and the answer ends up about three times the size of the 1024 KiB cap.
        for (int i = 0; endless.size() < 3 * 1024 * 1024; ++i)
            endless += entry(i);
        endless += close;
        // 50,000 entries of 17 bytes make 850,000 bytes, just under the cap of 1,048,576. This row
        // therefore tests the limit on the number of names and not the one on size.
        QByteArray many = open;
        for (int i = 0; i < 25000; ++i)
            many += entry(i) + entry(i);
        many += close;
        QTest::newRow("grows past the cap")
            << endless << false << 0 << -1 << "the list is larger than 1024 KiB";
        QTest::newRow("announced past the cap")
            << endless << true << 0 << -1 << "the list is larger than 1024 KiB";
        // The body has 26 bytes. At 200 ms each it would take about 5 seconds, well past the 2
        // second deadline, although the service never falls silent for long.
        QTest::newRow("a byte at a time")
            << QByteArray(R"({"data":[{"id":"gpt-4o"}]})") << true << 200 << -1
            << "the service did not send it within 2 seconds";
        // Of 25,000 different ids the list keeps 1000. The closing entry "z" is not among them,
        // which shows that the list is cut before it is sorted to the end.
        QTest::newRow("25,000 ids, each twice") << many << true << 0 << 1000 << "";
    }
    void modelListBounds() {
        QFETCH(QByteArray, body);
        QFETCH(bool, announced);
        QFETCH(int, trickleMs);
        QFETCH(int, listed);
        QFETCH(QString, error);
        MockLlmServer::Reply reply;
        reply.body = body;
        // Without a Content-Length the client can't refuse by the announced size and has to count
        // what arrives.
        reply.contentLength = announced;
        if (trickleMs > 0) {
            reply.mode = MockLlmServer::Mode::Trickle;
            reply.trickleMs = trickleMs;
        }
        server->enqueueReply(reply);
        // Only the deadline for model lists is shortened here, and the other limits keep their
        // defaults. The 2 seconds in the expected message come from this value.
        ProviderClient client(ProviderLimits{.modelsDeadlineMs = 2000});
        std::optional<QStringList> models;
        QString reason = QStringLiteral("<not called>");
        bool done = false;
        client.fetchModels(LLMProvider::openAI, {}, key,
                           [&](const std::optional<QStringList>& m, const QString& e) {
                               models = m;
                               reason = e;
                               done = true;
                           });
        QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
        QCOMPARE(reason, error);
        // An absent list is written as -1, so it can't be confused with an empty one.
        QCOMPARE(models ? int(models->size()) : -1, listed);
        if (listed > 0) {
            // The first the service lists, each once, sorted.
            QCOMPARE(models->first(), QStringLiteral("m100000"));
            QCOMPARE(models->last(), QStringLiteral("m100999"));
        }
    }

    void blankKeyIsNoKey() {
        // Blanks around a key are never part of it; only blanks are no key.
        // (A server on this computer would be asked without a key.)
        qputenv("NUVREL_ANTHROPIC_BASE_URL", "https://llm.example.invalid");
        ProviderClient client;
        ProcessingSettings settings = plainSettings("Anthropic");
        settings.apiKey = QStringLiteral("  \n");
        // The host is not this computer, so a missing key has to stop the request at once.
        const Run run = send(client, "x", settings);
        QVERIFY(run.synchronous);
        QCOMPARE(run.error().description,
                 QStringLiteral("Missing API Key. Please set your key in the menu."));
        QCOMPARE(server->connectionCount(), 0);
    }

    // Plain HTTP would carry the key unencrypted, and it is refused for any host but this
    // computer. An address in a private network is no exception. The last row has a blank in the
    // host name and doesn't parse as a URL.
    void unusableEndpointSendsNothing_data() {
        QTest::addColumn<QString>("base");
        QTest::newRow("plain http to a public host") << "http://example.com";
        QTest::newRow("plain http to a private address") << "http://10.1.2.3:8080";
        QTest::newRow("not a URL") << "http://exa mple.com";
    }
    void unusableEndpointSendsNothing() {
        QFETCH(QString, base);
        qputenv("NUVREL_OPENAI_BASE_URL", base.toUtf8());
        ProviderClient client;
        const Run run = send(client, QStringLiteral("x"), plainSettings("OpenAI"));
        QVERIFY(run.synchronous);
        QCOMPARE(run.outcomes.size(), 1);
        QCOMPARE(run.error().domain, QStringLiteral("NuvrelApp"));
        QCOMPARE(run.error().code, 100);
        QCOMPARE(run.error().description, QStringLiteral("Invalid API endpoint URL"));
        // The headers are logged before the endpoint is checked; the body only
        // when it is about to leave.
        QCOMPARE(log, (QStringList{"- Header: Authorization = Bearer [API_KEY]",
                                   "- Header: Content-Type = application/json"}));
    }

    // 500, 502, 503 and 504 share one message. 501 has none of its own and shows how a server
    // error without a fixed text is reported, with its number in the message.
    void httpStatusesOverTheWire_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("401") << 401 << "Authentication failed: Please check your API key.";
        QTest::newRow("403")
            << 403 << "Access denied: You may not have permission to use this model or API.";
        QTest::newRow("404") << 404 << "API endpoint not found. The service may have changed.";
        QTest::newRow("429") << 429 << "Rate limit exceeded. Please try again later.";
        QTest::newRow("500") << 500 << "API server error. The service may be experiencing issues.";
        QTest::newRow("501") << 501 << "API server error (Status 501)";
        QTest::newRow("502") << 502 << "API server error. The service may be experiencing issues.";
        QTest::newRow("503") << 503 << "API server error. The service may be experiencing issues.";
        QTest::newRow("504") << 504 << "API server error. The service may be experiencing issues.";
    }
    // Runs each status twice, first with a body that is no JSON and then with a proper error
    // object, to cover both sources of the message.
    void httpStatusesOverTheWire() {
        QFETCH(int, status);
        QFETCH(QString, message);
        ProviderClient client;

        // No usable message in the body: the status's own message, nothing appended.
        MockLlmServer::Reply plain;
        plain.status = status;
        plain.body = "busy";
        plain.contentType = "text/plain";
        server->enqueueReply(plain);
        Run run = send(client, "x", plainSettings("OpenAI"));
        QCOMPARE(run.outcomes.size(), 1);
        QCOMPARE(run.error().domain, QStringLiteral("NuvrelApp"));
        QCOMPARE(run.error().code, status);
        QCOMPARE(run.error().description, "API Error: " + message);
        // Skips the two header lines and the request body line. The last line expected here
        // carries Qt's own text for the JSON error, since "busy" doesn't start any JSON value.
        QCOMPARE(log.mid(3), (QStringList{"API Response Status: " + QString::number(status),
                                          "Error response: busy",
                                          "Error parsing error response: illegal value"}));

        // The service's own message, with the whole body as detail.
        const QByteArray json = R"({"error":{"message":"bad key","type":"invalid_request_error"}})";
        MockLlmServer::Reply detailed;
        detailed.status = status;
        detailed.body = json;
        server->enqueueReply(detailed);
        // The second send uses the other provider, so the same handling is checked for both. The
        // service's message takes the place of the status text used above.
        run = send(client, "x", plainSettings("Anthropic"));
        QCOMPARE(run.error().code, status);
        QCOMPARE(run.error().description,
                 "API Error: bad key\n\nDetailed error: " + QString::fromUtf8(json));
    }

    void connectionRefused() {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        // The port was free a moment ago and has no listener now, so connecting to it is refused
        // at once.
        closed.close();
        qputenv("NUVREL_OPENAI_BASE_URL",
                QByteArray("http://127.0.0.1:") + QByteArray::number(port));
        ProviderClient client;
        const Run run = send(client, "x", plainSettings("OpenAI"));
        QCOMPARE(run.outcomes.size(), 1);
        // Failures of the network keep Qt's error name as their domain and Qt's number as their
        // code. The program's own domain is for failures it finds itself.
        QCOMPARE(run.error().domain, QStringLiteral("QNetworkReply::NetworkError"));
        QCOMPARE(run.error().code, int(QNetworkReply::ConnectionRefusedError));
        QCOMPARE(run.error().description, QStringLiteral("Connection refused"));
        QCOMPARE(log.last(), QStringLiteral("API Error: Connection refused (Code: 1)"));
    }

    // The service begins an answer and drops the connection. The part that came must not be taken
    // as an answer, and the user gets a message about the lost connection instead of Qt's wording.
    void connectionClosedMidAnswer() {
        MockLlmServer::Reply cut;
        cut.mode = MockLlmServer::Mode::CloseMidAnswer;
        server->enqueueReply(cut);
        ProviderClient client;
        const Run run = send(client, "x", plainSettings("Anthropic"));
        QCOMPARE(run.outcomes.size(), 1);
        QCOMPARE(run.error().domain, QStringLiteral("QNetworkReply::NetworkError"));
        QCOMPARE(run.error().code, int(QNetworkReply::RemoteHostClosedError));
        QCOMPARE(run.error().description,
                 QStringLiteral("Network connection was lost. Please try again."));
        QCOMPARE(log.last(), QStringLiteral("API Error: Network connection was lost. Please try "
                                            "again. (Code: 2)"));
    }

    void hangEndsWithTheTimeout() {
        MockLlmServer::Reply hang;
        hang.mode = MockLlmServer::Mode::Hang;
        server->enqueueReply(hang);
        // A single number sets the transfer timeout, which runs out when no data moves for that
        // long. Here that is 300 ms.
        ProviderClient client(300);
        const Run run = send(client, "x", plainSettings("OpenAI"));
        QCOMPARE(server->requests().size(), 1);
        QCOMPARE(run.outcomes.size(), 1);
        QCOMPARE(run.error().domain, QStringLiteral("QNetworkReply::NetworkError"));
        // Qt ends a transfer timeout by aborting the request, so the code is the one for a
        // cancelled operation, 5. The overall deadline tested further down gives 4 with the same
        // message.
        QCOMPARE(run.error().code, int(QNetworkReply::OperationCanceledError));
        QCOMPARE(run.error().description,
                 QStringLiteral("Request timed out. The server is taking too long to respond."));
        QCOMPARE(log.last(), QStringLiteral("API Error: Request timed out. The server is taking "
                                            "too long to respond. (Code: 5)"));
    }

    // The answer starts after 300 ms, far inside the 5 seconds allowed, so a slow start alone is
    // not an error.
    void slowAnswerWithinTheTimeout() {
        MockLlmServer::Reply slow;
        slow.delayMs = 300;
        server->enqueueReply(slow);
        ProviderClient client(5000);
        const Run run = send(client, "x", plainSettings("OpenAI"));
        QCOMPARE(run.outcomes.first().text.value_or("<failed>"), QStringLiteral("Mock answer"));
    }

    void clientGoneMidRequest() {
        MockLlmServer::Reply hang;
        hang.mode = MockLlmServer::Mode::Hang;
        server->enqueueReply(hang);
        // Held by pointer so that the test can destroy the client while its request is still open.
        auto client = std::make_unique<ProviderClient>();
        auto outcomes = std::make_shared<QList<ProviderOutcome>>();
        client->sendToProvider("x", plainSettings("OpenAI"),
                               [outcomes](const ProviderOutcome& o) { outcomes->append(o); });
        // Waits until the service has the request. Destroying the client earlier would test a
        // request that had not gone out yet.
        QTRY_COMPARE(server->requests().size(), 1);
        QVERIFY(outcomes->isEmpty());
        client.reset();
        QCoreApplication::processEvents();
        // A caller waiting for the outcome still gets exactly one, even though the client no
        // longer exists.
        QCOMPARE(outcomes->size(), 1);
        // Not a timeout: the client went away.
        QCOMPARE(outcomes->first().error.code, int(QNetworkReply::OperationCanceledError));
        QCOMPARE(outcomes->first().error.description, QStringLiteral("Operation canceled"));
    }

    void cancelledMidRequest() {
        MockLlmServer::Reply hang;
        hang.mode = MockLlmServer::Mode::Hang;
        server->enqueueReply(hang);
        ProviderClient client;
        auto outcomes = std::make_shared<QList<ProviderOutcome>>();
        client.sendToProvider("x", plainSettings("OpenAI"),
                              [outcomes](const ProviderOutcome& o) { outcomes->append(o); });
        QTRY_COMPARE(server->requests().size(), 1);
        QVERIFY(outcomes->isEmpty());
        // Taken before the cancel so that the count further down shows the cancellation adds
        // nothing to the log.
        const qsizetype linesBefore = log.size();

        client.cancelRunning();
        // Gives the aborted reply a chance to report its own end. The count below would then be 2
        // if that were passed on as a second outcome.
        QCoreApplication::processEvents();

        // Ended at once, as a cancellation, not as the timeout an abort reads like.
        QCOMPARE(outcomes->size(), 1);
        // A cancel asked for by the program has the program's own domain, which sets it apart from
        // the client being destroyed, where Qt's message comes through.
        QCOMPARE(outcomes->first().error.domain, appErrorDomain);
        QCOMPARE(outcomes->first().error.description, QStringLiteral("Request cancelled"));
        QCOMPARE(log.size(), linesBefore);
        // A later exchange on the same client is not touched by the earlier cancel.
        const Run next = send(client, "y", plainSettings("OpenAI"));
        QCOMPARE(next.outcomes.first().text.value_or("<failed>"), QStringLiteral("Mock answer"));
    }

    // A cancel with no request open must not be remembered, or it would end the next request.
    void cancelWithNothingRunning() {
        ProviderClient client;
        client.cancelRunning();
        const Run run = send(client, "x", plainSettings("OpenAI"));
        QCOMPARE(run.outcomes.size(), 1);
        QCOMPARE(run.outcomes.first().text.value_or("<failed>"), QStringLiteral("Mock answer"));
    }

    void unresolvableHost() {
        // Names under .invalid are reserved and never resolve in the public DNS, so no real host
        // can answer.
        qputenv("NUVREL_ANTHROPIC_BASE_URL", "https://nuvrel-test.invalid");
        // Bounded: a resolver that never answers ends in the transfer timeout.
        ProviderClient client(10000);
        // Waits 20 seconds, twice the client's own timeout, so that an outcome is there even when
        // the resolver stays silent.
        const Run run = send(client, "x", plainSettings("Anthropic"), 20000);
        QCOMPARE(run.outcomes.size(), 1);
        // This code means that the timeout struck before the resolver answered. That says
        // something about the machine and not about the client, so the test is skipped rather than
        // failed.
        if (run.error().code == int(QNetworkReply::OperationCanceledError))
            QSKIP("the resolver gave no answer within 10 s");
        QCOMPARE(run.error().domain, QStringLiteral("QNetworkReply::NetworkError"));
        QCOMPARE(run.error().code, int(QNetworkReply::HostNotFoundError));
        // The message names the provider, so this text differs from the one for OpenAI.
        QCOMPARE(run.error().description,
                 QStringLiteral("Cannot connect to Anthropic API server. Please check your "
                                "internet connection and try again."));
        QCOMPARE(log.last(), QStringLiteral("API Error: Cannot connect to Anthropic API server. "
                                            "Please check your internet connection and try "
                                            "again. (Code: 3)"));
    }

    void megabyteAnswer() {
        // Four user-perceived characters per round: a, ñ, a grinning face, a blank.
        const QStringList pattern{"a", QString::fromUtf8("\xC3\xB1"),
                                  QString::fromUtf8("\xF0\x9F\x98\x80"), " "};
        const QString round = pattern.join(QString());
        QString answer;
        // One round is 5 UTF-16 units and 8 bytes, so the loop stops at 655,360 units, which is
        // 131,072 rounds or exactly 1 MiB. Working from the ratio avoids converting the growing
        // text to UTF-8 at each step.
        while (answer.size() * round.toUtf8().size() < 1024 * 1024 * round.size())
            answer += round;
        QVERIFY(answer.toUtf8().size() >= 1024 * 1024);
        server->setAnswerText(answer);
        ProviderClient client;
        const Run run = send(client, "x", plainSettings("OpenAI"));
        QCOMPARE(run.outcomes.size(), 1);
        // Compared with QVERIFY because a failed QCOMPARE would try to print both texts.
        QVERIFY(run.outcomes.first().text == answer);

        const QString head = QStringLiteral(
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":")");
        QString excerpt = head;
        // The head is 68 plain characters, which leaves 132 of the 200, or 33 full rounds of four.
        // The emoji takes two UTF-16 units but counts as one character, so a cut by units would
        // come out shorter.
        for (int i = 0; i < 200 - head.size(); ++i)
            excerpt += pattern[i % 4];
        QCOMPARE(log.at(4), "Raw API response: " + excerpt + "...");
        QCOMPARE(log.at(6), "Raw response snippet: " + excerpt + "...");
    }

    void loopbackBypassesTheProxy() {
        // Finds a port with nothing listening on it. If the client used it as a proxy the
        // connection would be refused, so an answer proves that it went directly.
        QTcpServer dead;
        QVERIFY(dead.listen(QHostAddress::LocalHost));
        const QByteArray proxy = "http://127.0.0.1:" + QByteArray::number(dead.serverPort());
        dead.close();
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy"})
            qputenv(name, proxy);
        ProviderClient client;
        const Run run = send(client, "x", plainSettings("OpenAI"));
        // Cleared before the check, since a failed check returns at once and would leave the dead
        // proxy in place for later tests.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy"})
            qunsetenv(name);
        QCOMPARE(run.outcomes.first().text.value_or(run.error().description),
                 QStringLiteral("Mock answer"));
    }

    // A different port on the same host already counts as another origin.
    void redirects_data() {
        QTest::addColumn<bool>("sameOrigin");
        QTest::newRow("same origin") << true;
        QTest::newRow("another port") << false;
    }
    void redirects() {
        QFETCH(bool, sameOrigin);
        MockLlmServer elsewhere;
        QVERIFY(elsewhere.listen());
        const QString target = (sameOrigin ? server->baseUrl() : elsewhere.baseUrl()) +
                               QStringLiteral("/moved/v1/chat/completions");
        MockLlmServer::Reply redirect;
        // 307 asks for the same method and body at the new place. Other redirect codes may turn a
        // POST into a GET, and the comparison of the two bodies below would then fail.
        redirect.status = 307;
        redirect.body = QByteArray();
        redirect.headers = {{"Location", target.toUtf8()}};
        server->enqueueReply(redirect);
        ProviderClient client;
        const Run run = send(client, "x", plainSettings("OpenAI"));
        QCOMPARE(run.outcomes.size(), 1);
        // The key only ever goes where the user pointed the program.
        QCOMPARE(elsewhere.connectionCount(), 0);
        if (sameOrigin) {
            // The redirect itself and the repeated request. The queued reply is used up by the
            // first, so the second gets the ordinary answer.
            QCOMPARE(server->requests().size(), 2);
            QCOMPARE(server->requests().last().path, QByteArray("/moved/v1/chat/completions"));
            QCOMPARE(server->requests().last().body, server->requests().first().body);
            QCOMPARE(run.outcomes.first().text.value_or(run.error().description),
                     QStringLiteral("Mock answer"));
        } else {
            // The request stops at the first server and the caller gets Qt's error for a refused
            // redirect. Following it would have sent the key and the text to the other port.
            QCOMPARE(server->requests().size(), 1);
            QCOMPARE(run.error().domain, QStringLiteral("QNetworkReply::NetworkError"));
            QCOMPARE(run.error().code, int(QNetworkReply::InsecureRedirectError));
        }
    }

    void servicesAreReachedThroughTheProxy() {
        // The mock stands in for the proxy: it sees the tunnel request and
        // nothing of what would travel inside it.
        qputenv("https_proxy", server->baseUrl().toUtf8());
        qputenv("NUVREL_OPENAI_BASE_URL", "https://api.nuvrel-test.example:8443/p");
        ProviderClient client;
        const Run run = send(client, "x", plainSettings("OpenAI"));
        // Taken back before the checks, so that a failing one can't leave the proxy set for the
        // tests after it.
        qunsetenv("https_proxy");
        QCOMPARE(run.outcomes.size(), 1);
        QVERIFY(!run.outcomes.first().succeeded());
        QCOMPARE(server->requests().size(), 1);
        // For HTTPS the proxy is asked to open a tunnel to host and port. The path prefix "/p"
        // belongs to the request inside the tunnel and so isn't part of what the proxy sees.
        QCOMPARE(server->requests().first().method, QByteArray("CONNECT"));
        QCOMPARE(server->requests().first().path, QByteArray("api.nuvrel-test.example:8443"));
        QVERIFY(!server->requests().first().head.contains(key.toUtf8()));
        QVERIFY(server->requests().first().body.isEmpty());
    }

    // ---- Whatever the server does, the exchange ends ----

    void deadlines_data() {
        QTest::addColumn<QString>("mode");
        QTest::newRow("one byte at a time") << "trickle";
        QTest::newRow("headers, then silence") << "headers-only";
        QTest::newRow("no answer at all") << "hang";
    }
    void deadlines() {
        QFETCH(QString, mode);
        // The delay matters to the trickle row. The other two modes send no body that it could
        // slow down.
        server->enqueueReply(*MockLlmServer::Reply::fromJson({{"mode", mode}, {"trickleMs", 200}}));
        // The transfer timeout alone would never end the trickle: each byte
        // restarts it.
        ProviderClient client(ProviderLimits{
            .transferTimeoutMs = 30000, .deadlineMs = 1000, .loopbackDeadlineMs = 1000});
        QElapsedTimer clock;
        clock.start();
        const Run run = send(client, "x", plainSettings("OpenAI"), 20000);
        QCOMPARE(run.outcomes.size(), 1);
        // Half of the transfer timeout, so a run ended by that timeout fails here. The wide margin
        // over one second allows for a busy machine.
        QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(run.error().domain, QStringLiteral("QNetworkReply::NetworkError"));
        QCOMPARE(run.error().description,
                 QStringLiteral("Request timed out. The server is taking too long to respond."));
        // Code 4 is Qt's timeout error and marks the overall deadline, while a transfer timeout is
        // logged with 5.
        QCOMPARE(log.last(), QStringLiteral("API Error: Request timed out. The server is taking "
                                            "too long to respond. (Code: 4)"));
    }

    // The counterpart to the trickle row above: arriving byte by byte is no error in itself, as
    // long as the whole answer is in before the deadline.
    void aSlowTrickleWithinTheDeadlineIsAnAnswer() {
        server->enqueueReply(
            *MockLlmServer::Reply::fromJson({{"mode", "trickle"}, {"trickleMs", 1}}));
        ProviderClient client(ProviderLimits{.deadlineMs = 30000, .loopbackDeadlineMs = 30000});
        const Run run = send(client, "x", plainSettings("Anthropic"), 30000);
        QCOMPARE(run.outcomes.first().text.value_or("<failed>"), QStringLiteral("Mock answer"));
    }

    // Services elsewhere get one minute and those on this computer five, as a local model can take
    // much longer to answer. The rows cover the name localhost, IPv6 and a second address of the
    // 127 block, since the whole block is loopback.
    void deadlineFollowsTheEndpoint_data() {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<int>("deadline");
        QTest::newRow("public service") << "https://api.openai.com/v1/chat/completions" << 60000;
        QTest::newRow("another HTTPS host") << "https://llm.example.org:8443/v1/messages" << 60000;
        QTest::newRow("127.0.0.1") << "http://127.0.0.1:11434/v1/chat/completions" << 300000;
        QTest::newRow("127.1.2.3") << "http://127.1.2.3/v1/messages" << 300000;
        QTest::newRow("localhost") << "http://localhost:8080/v1/messages" << 300000;
        QTest::newRow("::1") << "http://[::1]:8080/v1/messages" << 300000;
    }
    void deadlineFollowsTheEndpoint() {
        QFETCH(QString, endpoint);
        QFETCH(int, deadline);
        // The program's own limits.
        const ProviderClient client;
        QCOMPARE(client.deadlineFor(QUrl(endpoint)), deadline);
    }

    void tooLargeAnswersAreRefused_data() {
        QTest::addColumn<int>("megabytes");
        QTest::addColumn<bool>("contentLength");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("description");
        // The announced length: refused before any of the body is read.
        QTest::newRow("announced") << 10 << true << 200 << "The answer is too large (11 MB).";
        // No length: refused once more than 8 MiB have come, before the end.
        QTest::newRow("unannounced") << 24 << false << 200 << QString();
        QTest::newRow("error status") << 10 << true << 500 << "The answer is too large (11 MB).";
    }
    void tooLargeAnswersAreRefused() {
        QFETCH(int, megabytes);
        QFETCH(bool, contentLength);
        QFETCH(int, status);
        QFETCH(QString, description);
        // The mock is told the size and makes up the body itself. The same limit has to hold for
        // an error status, where the body would otherwise be read for its message.
        server->enqueueReply(*MockLlmServer::Reply::fromJson({{"mode", "huge"},
                                                              {"megabytes", megabytes},
                                                              {"status", status},
                                                              {"contentLength", contentLength}}));
        ProviderClient client;
        const Run run = send(client, "x", plainSettings("OpenAI"), 60000);
        QCOMPARE(run.outcomes.size(), 1);
        QVERIFY(!run.outcomes.first().succeeded());
        if (contentLength) {
            QCOMPARE(run.error().description, description);
        } else {
            // Refused as the pieces came, never taken as an answer. How far
            // it came depends on how fast the loop turned, and on Qt's HTTP
            // thread: the read-ahead limit reaches it only once the request
            // is under way, so on a busy machine it may have taken the whole
            // answer by then.
            const QRegularExpressionMatch m =
                QRegularExpression(R"(^The answer is too large \((\d+) MB\)\.$)")
                    .match(run.error().description);
            QVERIFY2(m.hasMatch(), qPrintable(run.error().description));
            // More than 8 MiB must have come before the refusal, so the reported figure is at
            // least 9. The upper bound is 25 for the 24 megabytes sent, reached when the whole
            // answer was in before the limit took hold.
            QVERIFY(m.captured(1).toInt() >= 9);
            QVERIFY(m.captured(1).toInt() <= megabytes + 1);
        }
        // The refusal is logged like any other failed request, with the same text the caller gets.
        QCOMPARE(log.last(), "API Error: " + run.error().description);
    }

    void anAnswerJustUnderTheCapIsTaken() {
        // 8 MiB in all, the envelope included.
        const QByteArray envelope = MockLlmServer::openAIAnswer(QString());
        // An "a" takes one byte and needs no escape, so the text is the cap less the size of an
        // empty answer. The envelope and the text together then come to 8,388,608 bytes exactly,
        // which is still accepted.
        const QString text(8 * 1024 * 1024 - envelope.size(), QLatin1Char('a'));
        server->setAnswerText(text);
        ProviderClient client;
        const Run run = send(client, "x", plainSettings("OpenAI"), 60000);
        QCOMPARE(MockLlmServer::openAIAnswer(text).size(), 8 * 1024 * 1024);
        QVERIFY(run.outcomes.first().text == text);
    }

    // The service answers with success but has the key in its text. That must not be handed on as
    // a result, and the error must not repeat the key either.
    void keyEchoedInAnAnswerIsAnError() {
        server->enqueueReply(*MockLlmServer::Reply::fromJson({{"mode", "echo-key"}}));
        ProviderClient client;
        const Run run = send(client, "x", plainSettings("Anthropic"));
        QVERIFY(!run.outcomes.first().succeeded());
        QVERIFY(!run.error().description.contains(key));
        QCOMPARE(run.error().description,
                 QStringLiteral("The service's answer contains your API key, so it was not put "
                                "on the clipboard."));
        // cleanup() checks that no line carries the key.
    }

    // Keys pasted from a file or a web page often bring blanks or a line break along. A line break
    // left in place would end the header line early.
    void keysAreSentTrimmed_data() {
        QTest::addColumn<QString>("stored");
        QTest::newRow("line feed after") << key + "\n";
        QTest::newRow("blanks around") << "  " + key + " \t";
        QTest::newRow("CR LF after") << key + "\r\n";
    }
    void keysAreSentTrimmed() {
        QFETCH(QString, stored);
        ProcessingSettings settings = plainSettings("OpenAI");
        settings.apiKey = stored;
        ProviderClient client;
        const Run run = send(client, "x", settings);
        QCOMPARE(run.outcomes.first().text.value_or("<failed>"), QStringLiteral("Mock answer"));
        // The header line exactly as it went out, with nothing after the key.
        QVERIFY2(
            server->requests().first().head.contains(headerLine("Authorization", "Bearer " + key)),
            server->requests().first().head.constData());
    }

    // Trimming can't help when the character is inside the key, so the request is refused. The
    // first row would otherwise put a line break into the middle of a header.
    void aKeyWithAControlCharacterSendsNothing_data() {
        QTest::addColumn<QString>("stored");
        QTest::newRow("line feed inside") << "sk-one\nsk-two";
        // Built from pieces, because a C string would end at the NUL and the row would then test a
        // valid key.
        QTest::newRow("NUL inside") << QStringLiteral("sk-one") + QChar(0) + "sk-two";
        QTest::newRow("DEL inside") << "sk-one\x7Fsk-two";
    }
    void aKeyWithAControlCharacterSendsNothing() {
        QFETCH(QString, stored);
        ProcessingSettings settings = plainSettings("OpenAI");
        settings.apiKey = stored;
        ProviderClient client;
        const Run run = send(client, "x", settings);
        QVERIFY(run.synchronous);
        QCOMPARE(run.error().description,
                 QStringLiteral("The API key contains a line break or control character."));
        QCOMPARE(server->connectionCount(), 0);
        // The error is the only line. The check comes before the headers are logged, unlike the
        // check of the endpoint.
        QCOMPARE(log,
                 QStringList{"ERROR: The API key contains a line break or control character."});
    }

    // The key appears in two places the log quotes: the user's own text in the request body and
    // the service's error message. Both have to be masked, as does the description given to the
    // caller.
    void keyEchoedByTheServiceStaysOutOfTheLog() {
        MockLlmServer::Reply echo;
        echo.status = 401;
        echo.body =
            "{\"error\":{\"message\":\"Incorrect API key provided: " + key.toUtf8() + "\"}}";
        server->enqueueReply(echo);
        ProviderClient client;
        const Run run = send(client, key + " in the text", plainSettings("OpenAI"));
        QVERIFY(!run.error().description.contains(key));
        QVERIFY(run.error().description.startsWith(
            "API Error: Incorrect API key provided: [API_KEY]\n\nDetailed error: "));
        // Masking applies to the log and to error messages. The request itself goes out with the
        // text exactly as the user wrote it.
        QVERIFY(server->requests().first().body.contains(key.toUtf8()));
        QVERIFY(log.at(2).startsWith("- Request Body: ("));
        // cleanup() checks every line.
    }
};

// Needs no display, but it does set up the application object whose event loop the waits above
// turn.
QTEST_GUILESS_MAIN(TestProviderExchange)
#include "test_provider_exchange.moc"
