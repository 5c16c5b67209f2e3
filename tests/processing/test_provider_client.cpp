// The request builders and the interpretation of answers, without a network.

#include "core/endpoint_presets.h"
#include "core/log.h"
#include "fakes/log_capture.h"
#include "net/provider_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QStringConverter>
#include <QtTest>

using namespace nuvrel;

namespace {

const QString key = QStringLiteral("sk-test-SECRET-4242");

struct Outcomes {
    QList<ProviderOutcome> list;
    ProviderCompletion completion() {
        return [this](const ProviderOutcome& o) { list.append(o); };
    }
};

QByteArray utf16le(const QString& text, bool bom) {
    QStringEncoder encoder(QStringEncoder::Utf16LE,
                           bom ? QStringEncoder::Flag::WriteBom : QStringEncoder::Flag::Default);
    return encoder(text);
}

} // namespace

class TestProviderClient : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup() {
        qunsetenv("NUVREL_OPENAI_BASE_URL");
        qunsetenv("NUVREL_ANTHROPIC_BASE_URL");
    }

    void providerFromRawText_data() {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<int>("provider");
        QTest::newRow("OpenAI") << "OpenAI" << int(LLMProvider::openAI);
        QTest::newRow("Anthropic") << "Anthropic" << int(LLMProvider::anthropic);
        QTest::newRow("lower anthropic") << "anthropic" << int(LLMProvider::openAI);
        QTest::newRow("other service") << "Mistral" << int(LLMProvider::openAI);
        QTest::newRow("empty") << "" << int(LLMProvider::openAI);
    }
    void providerFromRawText() {
        QFETCH(QString, raw);
        QFETCH(int, provider);
        QCOMPARE(int(providerFromRaw(raw)), provider);
    }

    void modelResolution_data() {
        QTest::addColumn<int>("provider");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("sent");
        const int o = LLMProvider::openAI;
        const int a = LLMProvider::anthropic;
        QTest::newRow("openAI GPT4") << o << "GPT4"
                                     << "gpt-4o";
        QTest::newRow("openAI gpt4") << o << "gpt4"
                                     << "gpt-4o";
        QTest::newRow("openAI GPT-4o") << o << "GPT-4o"
                                       << "gpt-4o";
        QTest::newRow("openAI gpt-4 unchanged") << o << "gpt-4"
                                                << "gpt-4";
        QTest::newRow("openAI gpt3.5-turbo-16k") << o << "gpt3.5-turbo-16k"
                                                 << "gpt-3.5-turbo";
        QTest::newRow("openAI GPT3.5") << o << "GPT3.5"
                                       << "gpt-3.5-turbo";
        QTest::newRow("openAI gpt-3.5-turbo-0125 unchanged") << o << "gpt-3.5-turbo-0125"
                                                             << "gpt-3.5-turbo-0125";
        QTest::newRow("openAI other keeps case") << o << "My-Model"
                                                 << "My-Model";
        QTest::newRow("openAI gpt4 with blank is not trimmed") << o << " gpt4"
                                                               << " gpt4";
        QTest::newRow("openAI claude name unchanged") << o << "claude-2.1"
                                                      << "claude-2.1";
        QTest::newRow("anthropic Claude-2.1") << a << "Claude-2.1"
                                              << "claude-2";
        QTest::newRow("anthropic claude-instant-1.3") << a << "claude-instant-1.3"
                                                      << "claude-1.3";
        QTest::newRow("anthropic claude3opus") << a << "claude3opus"
                                               << "claude-3-haiku-20240307";
        QTest::newRow("anthropic claude-3-opus unchanged") << a << "claude-3-opus"
                                                           << "claude-3-opus";
        QTest::newRow("anthropic Claude-3-Opus keeps case") << a << "Claude-3-Opus"
                                                            << "Claude-3-Opus";
        QTest::newRow("anthropic claude-instant-1.2 unchanged") << a << "claude-instant-1.2"
                                                                << "claude-instant-1.2";
        QTest::newRow("anthropic gpt-4o unchanged") << a << "gpt-4o"
                                                    << "gpt-4o";
        QTest::newRow("anthropic claude-2 wins over 1.3") << a << "claude-2-1.3"
                                                          << "claude-2";
        QTest::newRow("anthropic 1.3 wins over 3") << a << "x-3-1.3"
                                                   << "claude-1.3";
        QTest::newRow("anthropic gpt3.5 has a 3 and no hyphen") << a << "gpt3.5"
                                                                << "claude-3-haiku-20240307";
        QTest::newRow("anthropic empty") << a << ""
                                         << "";
    }
    void modelResolution() {
        QFETCH(int, provider);
        QFETCH(QString, model);
        QFETCH(QString, sent);
        QCOMPARE(resolveModel(model, LLMProvider::Case(provider)), sent);
    }

    void headers() {
        const QMap<QString, QString> openAI{{"Content-Type", "application/json"},
                                            {"Authorization", "Bearer " + key}};
        QCOMPARE(buildRequestHeaders(key, LLMProvider::openAI), openAI);
        const QMap<QString, QString> anthropic{{"Content-Type", "application/json"},
                                               {"anthropic-version", "2023-06-01"},
                                               {"x-api-key", key}};
        QCOMPARE(buildRequestHeaders(key, LLMProvider::anthropic), anthropic);
    }

    void headerLogMasksTheKey_data() {
        QTest::addColumn<int>("provider");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("openAI") << int(LLMProvider::openAI)
                                << QStringList{"- Header: Authorization = Bearer [API_KEY]",
                                               "- Header: Content-Type = application/json"};
        QTest::newRow("anthropic") << int(LLMProvider::anthropic)
                                   << QStringList{"- Header: Content-Type = application/json",
                                                  "- Header: anthropic-version = 2023-06-01",
                                                  "- Header: x-api-key = [API_KEY]"};
    }
    void headerLogMasksTheKey() {
        QFETCH(int, provider);
        QFETCH(QStringList, expected);
        LogCapture log;
        logRequestHeaders(buildRequestHeaders(key, LLMProvider::Case(provider)), key);
        QCOMPARE(log.lines, expected);
    }

    void body_data() {
        QTest::addColumn<int>("provider");
        QTest::addColumn<QString>("customModel"); // empty: none
        QTest::addColumn<QByteArray>("expected");
        // The instruction, one space, the text; the quotes and the line feed JSON-escaped.
        const auto expectedBody = [](const char* model) {
            return QByteArray("{\"max_tokens\":4000,\"messages\":[{\"content\":\"Do it. Text "
                              "\\\"q\\\"\\n\",\"role\":\"user\"}],\"model\":\"") +
                   model + "\",\"temperature\":0.7}";
        };
        QTest::newRow("openAI default")
            << int(LLMProvider::openAI) << QString() << expectedBody("gpt-4o");
        QTest::newRow("anthropic default")
            << int(LLMProvider::anthropic) << QString() << expectedBody("claude-3-haiku-20240307");
        QTest::newRow("openAI custom")
            << int(LLMProvider::openAI) << "GPT4" << expectedBody("gpt-4o");
        QTest::newRow("anthropic custom")
            << int(LLMProvider::anthropic) << "claude-3-opus" << expectedBody("claude-3-opus");
    }
    void body() {
        QFETCH(int, provider);
        QFETCH(QString, customModel);
        QFETCH(QByteArray, expected);
        const QJsonObject body =
            buildRequestBody("Do it.", "Text \"q\"\n",
                             customModel.isEmpty() ? std::nullopt : std::optional(customModel),
                             LLMProvider::Case(provider));
        QCOMPARE(QJsonDocument(body).toJson(QJsonDocument::Compact), expected);
        QCOMPARE(body.size(), 4);
        QCOMPARE(body.value("messages").toArray().size(), 1);
        QCOMPARE(body.value("messages").toArray().first().toObject().size(), 2);
        QVERIFY(body.value("max_tokens").isDouble());
        QCOMPARE(body.value("max_tokens").toInteger(), 4000);
    }

    void writtenBodyIsTheDocumentsBytes_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("customModel");
        const QChar highSurrogate(0xd83d);
        const QChar lowSurrogate(0xde00);
        QTest::newRow("plain") << "Hello there" << QString();
        QTest::newRow("empty") << "" << QString();
        QTest::newRow("JSON specials") << "\"quoted\" back\\slash /slash\b\f\n\r\t" << QString();
        QTest::newRow("control characters")
            << QString::fromUtf8("nul\x01 unit\x1f del\x7f") + QChar(0) << QString();
        QTest::newRow("two and three bytes")
            << QString::fromUtf8("caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\xA8 \xEF\xBB\xBF") << QString();
        QTest::newRow("outside the BMP")
            << QString::fromUtf8("\xF0\x9F\x98\x80 \xF0\x9F\x87\xAB\xF0\x9F\x87\xB7") << QString();
        QTest::newRow("lone high surrogate") << QString(highSurrogate) + "x" << QString();
        QTest::newRow("lone low surrogate") << "x" + QString(lowSurrogate) << QString();
        QTest::newRow("high surrogate at the end") << "x" + QString(highSurrogate) << QString();
        QTest::newRow("custom model with a quote") << "t"
                                                   << "my \"model\"";
        // Plain characters go several at a time: each kind of character at
        // each place of such a group, and runs that end mid-group.
        const QString kinds[] = {"\"",
                                 "\\",
                                 "\n",
                                 QString(QChar(0x1f)),
                                 QString(QChar(0x7f)),
                                 QString(QChar(0x80)),
                                 "\u00e9",
                                 "\u20ac",
                                 QString(QChar(0x8000)),
                                 QString(QChar(0xffff)),
                                 QString::fromUtf8("\xF0\x9F\x98\x80"),
                                 QString(highSurrogate)};
        QString mixed;
        for (const QString& kind : kinds)
            for (int place = 0; place < 17; ++place)
                mixed += QString(place, 'a') + kind + QString(place % 9, 'b');
        QTest::newRow("every kind at every place") << mixed << QString();
        QTest::newRow("plain, not a multiple of eight") << QString(8 * 1024 + 5, 'p') << QString();
    }
    void writtenBodyIsTheDocumentsBytes() {
        QFETCH(QString, text);
        QFETCH(QString, customModel);
        const std::optional<QString> model =
            customModel.isEmpty() ? std::nullopt : std::optional(customModel);
        for (const LLMProvider provider : {LLMProvider::openAI, LLMProvider::anthropic}) {
            const QString instruction = QStringLiteral("Do \"it\"\n") + text;
            QCOMPARE(writeRequestBody(instruction, text, model, provider),
                     QJsonDocument(buildRequestBody(instruction, text, model, provider))
                         .toJson(QJsonDocument::Compact));
        }
    }

    void textIsSentUntrimmed() {
        const QJsonObject body =
            buildRequestBody("I", "  spaced\t\n", std::nullopt, LLMProvider::openAI);
        QCOMPARE(body.value("messages").toArray().first().toObject().value("content").toString(),
                 QStringLiteral("I   spaced\t\n"));
    }

    void endpoints_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<int>("provider");
        QTest::addColumn<QString>("endpoint"); // empty: refused
        const int o = LLMProvider::openAI;
        const int a = LLMProvider::anthropic;
        QTest::newRow("openAI host")
            << "https://api.openai.com" << o << "https://api.openai.com/v1/chat/completions";
        QTest::newRow("anthropic host")
            << "https://api.anthropic.com" << a << "https://api.anthropic.com/v1/messages";
        QTest::newRow("upper case")
            << "HTTPS://API.OPENAI.COM" << o << "https://api.openai.com/v1/chat/completions";
        QTest::newRow("port and prefix") << "https://gw.example.com:8443/llm/" << a
                                         << "https://gw.example.com:8443/llm/v1/messages";
        QTest::newRow("prefix without slash") << "https://gw.example.com/a/b" << o
                                              << "https://gw.example.com/a/b/v1/chat/completions";
        QTest::newRow("http 127.0.0.1")
            << "http://127.0.0.1:8080" << o << "http://127.0.0.1:8080/v1/chat/completions";
        QTest::newRow("http 127.1.2.3")
            << "http://127.1.2.3:9" << a << "http://127.1.2.3:9/v1/messages";
        QTest::newRow("http localhost")
            << "http://localhost:9/p" << a << "http://localhost:9/p/v1/messages";
        QTest::newRow("http ::1") << "http://[::1]:9" << o << "http://[::1]:9/v1/chat/completions";
        QTest::newRow("http public host") << "http://api.openai.com" << o << "";
        QTest::newRow("http private address") << "http://10.0.0.1:8080" << o << "";
        QTest::newRow("http any address") << "http://0.0.0.0:8080" << o << "";
        QTest::newRow("http localhost look-alike") << "http://localhost.example.com" << o << "";
        QTest::newRow("http 128.0.0.1") << "http://128.0.0.1" << o << "";
        QTest::newRow("other scheme") << "ftp://127.0.0.1" << o << "";
        QTest::newRow("no scheme") << "localhost:8080" << o << "";
        QTest::newRow("no host") << "https://" << o << "";
        QTest::newRow("not a URL") << "https://a b.com" << o << "";
        QTest::newRow("bad port") << "https://example.com:99999" << o << "";
        QTest::newRow("query") << "https://example.com/?a=1" << o << "";
        QTest::newRow("fragment") << "https://example.com/#x" << o << "";
        QTest::newRow("user info") << "https://u:p@example.com" << o << "";
        QTest::newRow("relative") << "/v1" << o << "";
    }
    void endpoints() {
        QFETCH(QString, base);
        QFETCH(int, provider);
        QFETCH(QString, endpoint);
        const std::optional<QUrl> url = endpointFromBase(base, LLMProvider::Case(provider));
        QCOMPARE(url ? url->toString(QUrl::FullyEncoded) : QString(), endpoint);
    }

    // Addresses as services document them, today's stored values and
    // environment variables, and the presets: request URL and model list.
    void serviceAddresses_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<int>("provider");
        QTest::addColumn<QString>("request"); // empty: refused
        QTest::addColumn<QString>("models");
        const int o = LLMProvider::openAI;
        const int a = LLMProvider::anthropic;
        QTest::newRow("host only")
            << "https://api.openai.com" << o << "https://api.openai.com/v1/chat/completions"
            << "https://api.openai.com/v1/models";
        QTest::newRow("loopback host, trailing slash")
            << "http://localhost:11434/" << o << "http://localhost:11434/v1/chat/completions"
            << "http://localhost:11434/v1/models";
        QTest::newRow("gateway prefix without version")
            << "https://gw.example.com/llm" << a << "https://gw.example.com/llm/v1/messages"
            << "https://gw.example.com/llm/v1/models?limit=1000";
        QTest::newRow("OpenRouter as documented") << "https://openrouter.ai/api/v1" << o
                                                  << "https://openrouter.ai/api/v1/chat/completions"
                                                  << "https://openrouter.ai/api/v1/models";
        QTest::newRow("versioned, trailing slashes")
            << "https://api.mistral.ai/v1//" << o << "https://api.mistral.ai/v1/chat/completions"
            << "https://api.mistral.ai/v1/models";
        QTest::newRow("Gemini's v1beta/openai")
            << "https://generativelanguage.googleapis.com/v1beta/openai/" << o
            << "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions"
            << "https://generativelanguage.googleapis.com/v1beta/openai/models";
        QTest::newRow("Groq's openai/v1") << "https://api.groq.com/openai/v1" << o
                                          << "https://api.groq.com/openai/v1/chat/completions"
                                          << "https://api.groq.com/openai/v1/models";
        QTest::newRow("version v4") << "https://open.bigmodel.cn/api/paas/v4" << o
                                    << "https://open.bigmodel.cn/api/paas/v4/chat/completions"
                                    << "https://open.bigmodel.cn/api/paas/v4/models";
        QTest::newRow("Anthropic versioned")
            << "https://gw.example.com/anthropic/v1" << a
            << "https://gw.example.com/anthropic/v1/messages"
            << "https://gw.example.com/anthropic/v1/models?limit=1000";
        QTest::newRow("full request URL") << "https://openrouter.ai/api/v1/chat/completions" << o
                                          << "https://openrouter.ai/api/v1/chat/completions"
                                          << "https://openrouter.ai/api/v1/models";
        QTest::newRow("full request URL, Anthropic")
            << "http://127.0.0.1:9/v1/messages/" << a << "http://127.0.0.1:9/v1/messages"
            << "http://127.0.0.1:9/v1/models?limit=1000";
        QTest::newRow("a word that only starts with v")
            << "https://gw.example.com/vault" << o
            << "https://gw.example.com/vault/v1/chat/completions"
            << "https://gw.example.com/vault/v1/models";
        QTest::newRow("version not last") << "https://gw.example.com/v1/proxy" << o
                                          << "https://gw.example.com/v1/proxy/v1/chat/completions"
                                          << "https://gw.example.com/v1/proxy/v1/models";
        QTest::newRow("plain http elsewhere, versioned") << "http://10.0.0.1/v1" << o << ""
                                                         << "";
        QTest::newRow("user info, versioned") << "https://u:p@example.com/v1" << o << ""
                                              << "";
        QTest::newRow("query, versioned") << "https://example.com/v1?x=1" << o << ""
                                          << "";
        QTest::newRow("fragment") << "https://example.com/v1#x" << o << ""
                                  << "";
        for (const EndpointPreset& preset : endpointPresets()) {
            const QString base =
                preset.address.isEmpty() ? defaultBaseUrl(preset.provider) : preset.address;
            QString root = base;
            if (!base.endsWith(QLatin1String("/v1")) && !base.endsWith(QLatin1String("/openai")))
                root += QStringLiteral("/v1");
            const bool anthropic = preset.provider == LLMProvider::anthropic;
            QTest::newRow(qPrintable(QStringLiteral("preset ") + preset.name))
                << base << int(LLMProvider::Case(preset.provider))
                << root + operationPath(preset.provider)
                << root + QStringLiteral("/models") +
                       (anthropic ? QStringLiteral("?limit=1000") : QString());
        }
    }
    void serviceAddresses() {
        QFETCH(QString, base);
        QFETCH(int, provider);
        QFETCH(QString, request);
        QFETCH(QString, models);
        const std::optional<ServiceUrls> urls = serviceUrls(base, LLMProvider::Case(provider));
        QCOMPARE(urls ? urls->request.toString(QUrl::FullyEncoded) : QString(), request);
        QCOMPARE(urls ? urls->models.toString(QUrl::FullyEncoded) : QString(), models);
        // The setting and the environment variables go the same way.
        QCOMPARE(baseUrlProblem(base).isEmpty(), !request.isEmpty());
        qputenv(baseUrlEnvironmentVariable(LLMProvider::Case(provider)), base.toUtf8());
        const std::optional<QUrl> inForce = resolveEndpoint(LLMProvider::Case(provider));
        const std::optional<QUrl> listed = modelsEndpoint(LLMProvider::Case(provider), {});
        qunsetenv(baseUrlEnvironmentVariable(LLMProvider::Case(provider)));
        QCOMPARE(inForce ? inForce->toString(QUrl::FullyEncoded) : QString(), request);
        QCOMPARE(listed ? listed->toString(QUrl::FullyEncoded) : QString(), models);
    }

    void presetsPerProtocol() {
        QStringList openAI;
        for (const EndpointPreset& preset : endpointPresets(LLMProvider::openAI))
            openAI << preset.name;
        QCOMPARE(openAI,
                 (QStringList{"OpenAI", "Google Gemini", "OpenRouter", "Groq", "Mistral",
                              "DeepSeek", "Ollama (this computer)", "LM Studio (this computer)",
                              "llama.cpp server (this computer)"}));
        QCOMPARE(endpointPresets(LLMProvider::anthropic).size(), 1);
        QCOMPARE(endpointPresets(LLMProvider::anthropic).first().name, QStringLiteral("Anthropic"));
        QVERIFY(endpointPresets(LLMProvider::anthropic).first().address.isEmpty());
    }

    void normalisedBases_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("normalised");
        QTest::newRow("as documented") << "https://openrouter.ai/api/v1"
                                       << "https://openrouter.ai/api/v1";
        QTest::newRow("trailing slashes, upper case host") << "https://OpenRouter.ai/api/v1//"
                                                           << "https://openrouter.ai/api/v1";
        QTest::newRow("port kept") << "http://localhost:11434/"
                                   << "http://localhost:11434";
        QTest::newRow("refused") << "http://example.com"
                                 << "";
        QTest::newRow("user info refused") << "https://u:p@example.com"
                                           << "";
    }
    void normalisedBases() {
        QFETCH(QString, base);
        QFETCH(QString, normalised);
        QCOMPARE(normalisedBase(base), normalised);
    }

    // Which keyring item holds the key for the endpoint in force.
    void keyAccounts_data() {
        QTest::addColumn<QString>("variable"); // empty: unset
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("owner");
        QTest::newRow("public service") << ""
                                        << ""
                                        << "apiKey"
                                        << "OpenAI";
        QTest::newRow("stored, as documented") << ""
                                               << "https://openrouter.ai/api/v1/"
                                               << "endpoint:https://openrouter.ai/api/v1"
                                               << "openrouter.ai";
        QTest::newRow("stored loopback") << ""
                                         << "http://localhost:11434"
                                         << "endpoint:http://localhost:11434"
                                         << "localhost";
        QTest::newRow("the variable moves the public key along") << "http://127.0.0.1:9"
                                                                 << "https://openrouter.ai/api/v1"
                                                                 << "apiKey"
                                                                 << "OpenAI";
    }
    void keyAccounts() {
        QFETCH(QString, variable);
        QFETCH(QString, stored);
        QFETCH(QString, account);
        QFETCH(QString, owner);
        qputenv("NUVREL_OPENAI_BASE_URL", variable.toUtf8());
        const QString found = keyAccount(LLMProvider::openAI, stored);
        const QString named = keyOwnerName(LLMProvider::openAI, stored);
        qunsetenv("NUVREL_OPENAI_BASE_URL");
        QCOMPARE(found, account);
        QCOMPARE(named, owner);
    }

    void loopbackHosts_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("loopback");
        QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
        QTest::newRow("top of 127/8") << "127.255.255.254" << true;
        QTest::newRow("localhost, any case") << "LocalHost" << true;
        QTest::newRow("::1") << "::1" << true;
        QTest::newRow("::1 in full") << "0:0:0:0:0:0:0:1" << true;
        QTest::newRow("IPv4-mapped 127.0.0.1") << "::ffff:127.0.0.1" << true;
        QTest::newRow("128.0.0.1") << "128.0.0.1" << false;
        QTest::newRow("0.0.0.0") << "0.0.0.0" << false;
        QTest::newRow("::") << "::" << false;
        QTest::newRow("::2") << "::2" << false;
        QTest::newRow("IPv4-mapped 10.0.0.1") << "::ffff:10.0.0.1" << false;
        QTest::newRow("look-alike name") << "127.0.0.1.example.com" << false;
        QTest::newRow("localhost look-alike") << "localhost.example.com" << false;
        QTest::newRow("empty") << "" << false;
    }
    void loopbackHosts() {
        QFETCH(QString, host);
        QFETCH(bool, loopback);
        QCOMPARE(isLoopbackHost(host), loopback);
    }

    void endpointFromEnvironmentAtTimeOfUse() {
        QCOMPARE(resolveEndpoint(LLMProvider::openAI)->toString(),
                 QStringLiteral("https://api.openai.com/v1/chat/completions"));
        QCOMPARE(resolveEndpoint(LLMProvider::anthropic)->toString(),
                 QStringLiteral("https://api.anthropic.com/v1/messages"));
        qputenv("NUVREL_ANTHROPIC_BASE_URL", "http://127.0.0.1:5000/x");
        QCOMPARE(resolveEndpoint(LLMProvider::anthropic)->toString(),
                 QStringLiteral("http://127.0.0.1:5000/x/v1/messages"));
        QCOMPARE(resolveEndpoint(LLMProvider::openAI)->toString(),
                 QStringLiteral("https://api.openai.com/v1/chat/completions"));
        qputenv("NUVREL_OPENAI_BASE_URL", "http://example.com");
        QVERIFY(!resolveEndpoint(LLMProvider::openAI));
        qputenv("NUVREL_OPENAI_BASE_URL", "");
        QCOMPARE(resolveEndpoint(LLMProvider::openAI)->toString(),
                 QStringLiteral("https://api.openai.com/v1/chat/completions"));
    }

    void baseUrlChecks_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("problem");
        const QString invalid = "Invalid API endpoint URL";
        const QString plain = "Plain http:// is allowed only for this computer (localhost)";
        QTest::newRow("empty: the public service") << ""
                                                   << "";
        QTest::newRow("Ollama") << "http://localhost:11434"
                                << "";
        QTest::newRow("OpenRouter") << "https://openrouter.ai/api"
                                    << "";
        QTest::newRow("loopback address") << "http://127.0.0.1:1234/v1x"
                                          << "";
        QTest::newRow("plain http elsewhere") << "http://192.168.1.20:11434" << plain;
        QTest::newRow("plain http to a name") << "http://ollama.lan:11434" << plain;
        QTest::newRow("plain http with a query") << "http://ollama.lan/?a=1" << invalid;
        QTest::newRow("user info") << "https://me:pw@example.com" << invalid;
        QTest::newRow("query") << "https://example.com/?key=1" << invalid;
        QTest::newRow("fragment") << "https://example.com/#x" << invalid;
        QTest::newRow("no scheme") << "localhost:11434" << invalid;
        QTest::newRow("other scheme") << "ftp://127.0.0.1" << invalid;
        QTest::newRow("half typed") << "https://" << invalid;
        QTest::newRow("blank inside") << "https://exa mple.com" << invalid;
    }
    void baseUrlChecks() {
        QFETCH(QString, base);
        QFETCH(QString, problem);
        QCOMPARE(baseUrlProblem(base), problem);
    }

    void endpointInForce_data() {
        QTest::addColumn<QString>("variable"); // empty: unset
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("line");
        QTest::newRow("nothing set")
            << ""
            << ""
            << "https://api.anthropic.com/v1/messages"
            << "Anthropic endpoint: https://api.anthropic.com/v1/messages (the public service)";
        QTest::newRow("stored")
            << ""
            << "http://localhost:11434"
            << "http://localhost:11434/v1/messages"
            << "Anthropic endpoint: http://localhost:11434/v1/messages (from the stored "
               "anthropicBaseURL)";
        QTest::newRow("variable wins")
            << "https://gw.example.com"
            << "http://localhost:11434"
            << "https://gw.example.com/v1/messages"
            << "Anthropic endpoint: https://gw.example.com/v1/messages (from "
               "NUVREL_ANTHROPIC_BASE_URL, which overrides the stored anthropicBaseURL)";
        QTest::newRow("variable alone")
            << "https://gw.example.com"
            << ""
            << "https://gw.example.com/v1/messages"
            << "Anthropic endpoint: https://gw.example.com/v1/messages (from "
               "NUVREL_ANTHROPIC_BASE_URL)";
        QTest::newRow("unusable stored base is not shown")
            << ""
            << "https://me:secret@example.com"
            << ""
            << "Anthropic endpoint: unusable (Invalid API endpoint URL) (from the stored "
               "anthropicBaseURL)";
    }
    void endpointInForce() {
        QFETCH(QString, variable);
        QFETCH(QString, stored);
        QFETCH(QString, endpoint);
        QFETCH(QString, line);
        qputenv("NUVREL_ANTHROPIC_BASE_URL", variable.toUtf8());
        const auto url = resolveEndpoint(LLMProvider::anthropic, stored);
        QCOMPARE(url ? url->toString() : QString(), endpoint);
        QCOMPARE(endpointInForceLine(LLMProvider::anthropic, stored), line);
        qunsetenv("NUVREL_ANTHROPIC_BASE_URL");
    }

    void modelsEndpoints() {
        QCOMPARE(modelsEndpoint(LLMProvider::openAI, "https://openrouter.ai/api/")->toString(),
                 "https://openrouter.ai/api/v1/models");
        QCOMPARE(modelsEndpoint(LLMProvider::anthropic, {})->toString(),
                 "https://api.anthropic.com/v1/models?limit=1000");
        QVERIFY(!modelsEndpoint(LLMProvider::openAI, "http://example.com"));
    }

    void keylessHeaders() {
        QCOMPARE(buildRequestHeaders({}, LLMProvider::openAI),
                 (QMap<QString, QString>{{"Content-Type", "application/json"}}));
        QCOMPARE(buildRequestHeaders({}, LLMProvider::anthropic),
                 (QMap<QString, QString>{{"Content-Type", "application/json"},
                                         {"anthropic-version", "2023-06-01"}}));
        QCOMPARE(buildModelsHeaders({}, LLMProvider::openAI), (QMap<QString, QString>{}));
        QCOMPARE(buildModelsHeaders("k", LLMProvider::anthropic),
                 (QMap<QString, QString>{{"anthropic-version", "2023-06-01"}, {"x-api-key", "k"}}));
    }

    void modelLists_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("models");
        QTest::addColumn<bool>("list"); // false: no model list at all
        QTest::newRow("OpenAI shape, kinds left out")
            << QByteArray(R"({"object":"list","data":[{"id":"o3-mini"},{"id":"gpt-4o"},)"
                          R"({"id":"text-embedding-3-large"},{"id":"whisper-1"},{"id":"tts-1"},)"
                          R"({"id":"gpt-4o-mini-tts"},{"id":"gpt-4o-transcribe"},)"
                          R"({"id":"dall-e-2"},{"id":"gpt-image-1"},)"
                          R"({"id":"omni-moderation-latest"},{"id":"text-moderation-stable"}]})")
            << QStringList{"gpt-4o", "o3-mini"} << true;
        QTest::newRow("Anthropic shape")
            << QByteArray(R"({"data":[{"type":"model","id":"claude-sonnet-4-5"},)"
                          R"({"type":"model","id":"claude-3-haiku-20240307"}],"has_more":false})")
            << QStringList{"claude-3-haiku-20240307", "claude-sonnet-4-5"} << true;
        QTest::newRow("duplicates and blanks")
            << QByteArray(R"({"data":[{"id":"b"},{"id":""},{"id":"a"},{"id":"b"},{}]})")
            << QStringList{"a", "b"} << true;
        QTest::newRow("empty list") << QByteArray(R"({"data":[]})") << QStringList{} << true;
        QTest::newRow("no data") << QByteArray(R"({"object":"list"})") << QStringList{} << false;
        QTest::newRow("not JSON") << QByteArray("<html>") << QStringList{} << false;
    }
    void modelLists() {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, models);
        QFETCH(bool, list);
        const auto parsed = parseModelList(body);
        QCOMPARE(parsed.has_value(), list);
        if (list)
            QCOMPARE(*parsed, models);
    }

    void masking_data() {
        QTest::addColumn<QString>("apiKey");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("masked");
        QTest::newRow("plain") << key << "a " + key + " b " + key << "a [API_KEY] b [API_KEY]";
        QTest::newRow("JSON-escaped") << "k\"e\\y"
                                      << "{\"content\":\"k\\\"e\\\\y\"}"
                                      << R"({"content":"[API_KEY]"})";
        QTest::newRow("empty key") << ""
                                   << "nothing"
                                   << "nothing";
    }
    void masking() {
        QFETCH(QString, apiKey);
        QFETCH(QString, text);
        QFETCH(QString, masked);
        QCOMPARE(maskApiKey(text, apiKey), masked);
    }

    // ---- Answers with a 2xx status ----

    void answerShapes_data() {
        QTest::addColumn<int>("provider");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("succeeded");
        QTest::addColumn<QString>("result"); // the text, or the description
        QTest::addColumn<QString>("domain");
        QTest::addColumn<int>("code");
        const int o = LLMProvider::openAI;
        const int a = LLMProvider::anthropic;
        QTest::newRow("openAI message content")
            << o << QByteArray(R"({"choices":[{"message":{"role":"assistant","content":"Hi"}}]})")
            << true << "Hi"
            << "" << 0;
        QTest::newRow("openAI keeps white space")
            << o << QByteArray("{\"choices\":[{\"message\":{\"content\":\"  Hi \\n\"}}]}") << true
            << "  Hi \n"
            << "" << 0;
        QTest::newRow("openAI text")
            << o << QByteArray(R"({"choices":[{"text":"Hi"}]})") << true << "Hi"
            << "" << 0;
        QTest::newRow("openAI message not an object, text")
            << o << QByteArray(R"({"choices":[{"message":"x","text":"Hi"}]})") << true << "Hi"
            << "" << 0;
        QTest::newRow("openAI only first choice read")
            << o << QByteArray(R"({"choices":[{"index":0},{"text":"Hi"}]})") << false
            << "Failed to parse API response"
            << "LLMProvider" << 500;
        QTest::newRow("openAI choices not all objects")
            << o << QByteArray(R"({"choices":[{"text":"Hi"},"x"]})") << false
            << "Failed to parse API response"
            << "LLMProvider" << 500;
        QTest::newRow("openAI empty choices")
            << o << QByteArray(R"({"choices":[]})") << false << "Failed to parse API response"
            << "LLMProvider" << 500;
        QTest::newRow("anthropic content block")
            << a << QByteArray(R"({"content":[{"type":"text","text":"Hi"}]})") << true << "Hi"
            << "" << 0;
        QTest::newRow("anthropic completion")
            << a << QByteArray(R"({"completion":"Hi"})") << true << "Hi"
            << "" << 0;
        QTest::newRow("anthropic empty content, completion")
            << a << QByteArray(R"({"content":[],"completion":"Hi"})") << true << "Hi"
            << "" << 0;
        QTest::newRow("anthropic reads no openAI shape")
            << a << QByteArray(R"({"choices":[{"text":"Hi"}]})") << false
            << "Failed to parse API response"
            << "LLMProvider" << 500;
        QTest::newRow("openAI reads no anthropic shape")
            << o << QByteArray(R"({"completion":"Hi"})") << false << "Failed to parse API response"
            << "LLMProvider" << 500;
        QTest::newRow("error message")
            << o << QByteArray(R"({"error":{"message":"bad things","type":"t"}})") << false
            << "API Error: bad things"
            << "LLMProvider" << 400;
        QTest::newRow("error msg")
            << a << QByteArray(R"({"error":{"msg":"m","type":"t"}})") << false << "API Error: m"
            << "LLMProvider" << 400;
        QTest::newRow("error type")
            << a << QByteArray(R"({"type":"error","error":{"type":"overloaded_error"}})") << false
            << "API Error: Error type: overloaded_error"
            << "LLMProvider" << 400;
        QTest::newRow("error with nothing usable")
            << o << QByteArray(R"({"error":{"message":5}})") << false << "API Error: API Error"
            << "LLMProvider" << 400;
        QTest::newRow("answer wins over error")
            << o << QByteArray(R"({"choices":[{"text":"Hi"}],"error":{"message":"m"}})") << true
            << "Hi"
            << "" << 0;
        QTest::newRow("error not an object")
            << o << QByteArray(R"({"error":"boom"})") << false << R"(API Error: {"error":"boom"})"
            << "LLMProvider" << 400;
        QTest::newRow("JSON array")
            << o << QByteArray("[1,2]") << false << "Failed to parse API response"
            << "LLMProvider" << 500;
        QTest::newRow("JSON array saying error")
            << a << QByteArray(R"(["an error"])") << false << R"(API Error: ["an error"])"
            << "LLMProvider" << 400;
        QTest::newRow("unrecognised object")
            << o << QByteArray(R"({"foo":"Error"})") << false << "Failed to parse API response"
            << "LLMProvider" << 500;
        QTest::newRow("unrecognised object saying error")
            << o << QByteArray(R"({"foo":"an error"})") << false
            << R"(API Error: {"foo":"an error"})"
            << "LLMProvider" << 400;
        QTest::newRow("empty body") << o << QByteArray() << false << "illegal value"
                                    << "QJsonParseError" << int(QJsonParseError::IllegalValue);
        QTest::newRow("not JSON") << a << QByteArray("Hello there") << false << "illegal value"
                                  << "QJsonParseError" << int(QJsonParseError::IllegalValue);
        QTest::newRow("JSON with trailing text")
            << o << QByteArray(R"({"completion":"Hi"} x)") << false
            << "garbage at the end of the document"
            << "QJsonParseError" << int(QJsonParseError::GarbageAtEnd);
        QTest::newRow("not UTF-8, not JSON")
            << o << QByteArray("\xC3\x28\xA0\xA1") << false << "illegal value"
            << "QJsonParseError" << int(QJsonParseError::IllegalValue);
        QTest::newRow("not UTF-8 inside a JSON string")
            << o << QByteArray("{\"choices\":[{\"text\":\"\xFF\"}]}") << false
            << "invalid UTF8 string"
            << "QJsonParseError" << int(QJsonParseError::IllegalUTF8String);
        QTest::newRow("UTF-16 JSON array")
            << o << utf16le("[1]", true) << false << "Failed to parse API response"
            << "LLMProvider" << 500;
        QTest::newRow("UTF-16 JSON answer")
            << a << utf16le(R"({"completion":"Hi"})", true) << true << "Hi"
            << "" << 0;
        QTest::newRow("UTF-16 without mark")
            << o << utf16le(R"({"error":{"message":"m"}})", false) << false << "API Error: m"
            << "LLMProvider" << 400;
        QTest::newRow("UTF-8 with mark")
            << o << QByteArray("\xEF\xBB\xBF{\"choices\":[{\"text\":\"Hi\"}]}") << true << "Hi"
            << "" << 0;
    }
    void answerShapes() {
        QFETCH(int, provider);
        QFETCH(QByteArray, body);
        QFETCH(bool, succeeded);
        QFETCH(QString, result);
        QFETCH(QString, domain);
        QFETCH(int, code);
        const ProviderOutcome outcome = extractAnswerText(body, LLMProvider::Case(provider), key);
        QCOMPARE(outcome.succeeded(), succeeded);
        if (succeeded) {
            QCOMPARE(*outcome.text, result);
        } else {
            QCOMPARE(outcome.error.description, result);
            QCOMPARE(outcome.error.domain, domain);
            QCOMPARE(outcome.error.code, code);
        }
    }

    void answerTraceLines() {
        LogCapture log;
        const QString text = QString(250, QLatin1Char('a'));
        extractAnswerText(
            QJsonDocument(QJsonObject{{"completion", text}}).toJson(QJsonDocument::Compact),
            LLMProvider::anthropic, key);
        QCOMPARE(log.lines.size(), 2);
        QCOMPARE(log.lines[0], QStringLiteral("Parsing response from Anthropic..."));
        QCOMPARE(log.lines[1], QStringLiteral("Raw response snippet: {\"completion\":\"") +
                                   QString(200 - 15, QLatin1Char('a')) + QStringLiteral("..."));

        log.lines.clear();
        extractAnswerText("{}", LLMProvider::openAI, key);
        QCOMPARE(log.lines,
                 (QStringList{"Parsing response from OpenAI...", "Raw response snippet: {}..."}));

        log.lines.clear();
        extractAnswerText(utf16le("[1]", true), LLMProvider::openAI, key);
        QCOMPARE(log.lines, QStringList());
    }

    void excerptsCountUserPerceivedCharacters() {
        LogCapture log;
        // A family emoji (five code points, eight UTF-16 units) straddles the
        // 200th character; it stays whole.
        const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"
                                                 "\xE2\x80\x8D\xF0\x9F\x91\xA7");
        const QString body = QString(199, QLatin1Char('x')) + family + QStringLiteral("tail");
        handleProviderResponse(body.toUtf8(), 200, std::nullopt, LLMProvider::openAI, key,
                               [](const ProviderOutcome&) {});
        QCOMPARE(log.lines.value(1), QStringLiteral("Raw API response: ") +
                                         QString(199, QLatin1Char('x')) + family +
                                         QStringLiteral("..."));
        QCOMPARE(log.lines.value(3), QStringLiteral("Raw response snippet: ") +
                                         QString(199, QLatin1Char('x')) + family +
                                         QStringLiteral("..."));
    }

    // A long answer is masked only as far as its excerpt reaches; the lines
    // must read as if the whole text had been masked, also where the key
    // stands across the end of the part that was read.
    void excerptsOfLongAnswersAreMaskedAsAWhole_data() {
        QTest::addColumn<int>("keyAt");
        QTest::addColumn<int>("unitsPerCharacter");
        for (const int units : {1, 5})
            for (const int at : {0, 180, 195, 850, 860, 870, 880, 1000, 1700, 1760, 1790})
                QTest::addRow("key at %d, %d units a character", at, units) << at << units;
    }
    void excerptsOfLongAnswersAreMaskedAsAWhole() {
        QFETCH(int, keyAt);
        QFETCH(int, unitsPerCharacter);
        // Letters with combining marks make the 200 characters span more of
        // the text than a plain answer does.
        QString character = QStringLiteral("e");
        for (int i = 1; i < unitsPerCharacter; ++i)
            character += QChar(0x301);
        QString text;
        while (text.size() < 20000)
            text += character;
        text.insert(keyAt, key);
        const QString expected = graphemePrefix(maskApiKey(text, key), 200) + QStringLiteral("...");

        LogCapture log;
        handleProviderResponse(text.toUtf8(), 200, std::nullopt, LLMProvider::openAI, key,
                               [](const ProviderOutcome&) {});
        QCOMPARE(log.lines.value(1), QStringLiteral("Raw API response: ") + expected);
        QCOMPARE(log.lines.value(3), QStringLiteral("Raw response snippet: ") + expected);
    }

    // ---- The whole interpretation of a finished exchange ----

    void httpStatuses_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QStringList>("log");
        const QList<QPair<int, QString>> messages{
            {401, "Authentication failed: Please check your API key."},
            {403, "Access denied: You may not have permission to use this model or API."},
            {404, "API endpoint not found. The service may have changed."},
            {429, "Rate limit exceeded. Please try again later."},
            {500, "API server error. The service may be experiencing issues."},
            {501, "API server error (Status 501)"},
            {502, "API server error. The service may be experiencing issues."},
            {503, "API server error. The service may be experiencing issues."},
            {504, "API server error. The service may be experiencing issues."},
        };
        const QByteArray json = R"({"error":{"message":"bad key","type":"invalid_request_error"}})";
        const QByteArray jsonNoMessage = R"({"detail":"nope"})";
        const QByteArray plain = "slow down";
        const QByteArray plainError = "upstream error, sorry";
        for (const auto& [status, message] : messages) {
            const QString s = QString::number(status);
            const QString statusLine = "API Response Status: " + s;
            QTest::addRow("%d JSON error object", status)
                << status << json
                << "API Error: bad key\n\nDetailed error: " + QString::fromUtf8(json)
                << QStringList{statusLine, "Error response: " + QString::fromUtf8(json)};
            QTest::addRow("%d JSON without error", status)
                << status << jsonNoMessage << "API Error: " + message
                << QStringList{statusLine, "Error response: " + QString::fromUtf8(jsonNoMessage)};
            QTest::addRow("%d not JSON", status)
                << status << plain << "API Error: " + message
                << QStringList{statusLine, "Error response: slow down",
                               "Error parsing error response: illegal value"};
            QTest::addRow("%d not JSON, says error", status)
                << status << plainError
                << "API Error: " + message + "\n\nDetailed error: upstream error, sorry"
                << QStringList{statusLine, "Error response: upstream error, sorry",
                               "Error parsing error response: illegal value"};
        }
        QTest::newRow("302") << 302 << QByteArray() << "API Error: API server error (Status 302)"
                             << QStringList{"API Response Status: 302", "Error response: ",
                                            "Error parsing error response: illegal value"};
        QTest::newRow("199") << 199 << QByteArray("x") << "API Error: API server error (Status 199)"
                             << QStringList{"API Response Status: 199", "Error response: x",
                                            "Error parsing error response: illegal value"};
        QTest::newRow("401 not UTF-8")
            << 401 << QByteArray("\xFF error")
            << "API Error: Authentication failed: Please check your API key."
            << QStringList{"API Response Status: 401"};
        QTest::newRow("401 error message not a string")
            << 401 << QByteArray(R"({"error":{"message":1}})")
            << "API Error: Authentication failed: Please check your API key.\n\nDetailed error: "
               R"({"error":{"message":1}})"
            << QStringList{"API Response Status: 401",
                           R"(Error response: {"error":{"message":1}})"};
    }
    void httpStatuses() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, description);
        QFETCH(QStringList, log);
        LogCapture capture;
        Outcomes outcomes;
        handleProviderResponse(body, status, std::nullopt, LLMProvider::openAI, key,
                               outcomes.completion());
        QCOMPARE(outcomes.list.size(), 1);
        const ProviderOutcome& o = outcomes.list.first();
        QVERIFY(!o.succeeded());
        QCOMPARE(o.error.domain, QStringLiteral("NuvrelApp"));
        QCOMPARE(o.error.code, status);
        QCOMPARE(o.error.description, description);
        QCOMPARE(capture.lines, log);
    }

    void serviceEchoingTheKeyIsMasked() {
        LogCapture capture;
        Outcomes outcomes;
        const QByteArray body =
            "{\"error\":{\"message\":\"Incorrect API key provided: " + key.toUtf8() + "\"}}";
        handleProviderResponse(body, 401, std::nullopt, LLMProvider::openAI, key,
                               outcomes.completion());
        const QString masked = QString::fromUtf8(body).replace(key, "[API_KEY]");
        QCOMPARE(outcomes.list.first().error.description,
                 "API Error: Incorrect API key provided: [API_KEY]\n\nDetailed error: " + masked);
        QCOMPARE(capture.lines.last(), "Error response: " + masked);

        capture.lines.clear();
        outcomes.list.clear();
        const QByteArray answer =
            "{\"error\":{\"type\":\"x\",\"message\":\"key " + key.toUtf8() + "\"}}";
        handleProviderResponse(answer, 200, std::nullopt, LLMProvider::anthropic, key,
                               outcomes.completion());
        QCOMPARE(outcomes.list.first().error.description,
                 QStringLiteral("API Error: key [API_KEY]"));
        for (const QString& line : std::as_const(capture.lines))
            QVERIFY2(!line.contains(key), qPrintable(line));
        QCOMPARE(capture.lines.size(), 4);
    }

    // ---- Answers that must not reach the clipboard ----

    void refusedAnswers_data() {
        QTest::addColumn<int>("provider");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("description");
        const int o = LLMProvider::openAI;
        const int a = LLMProvider::anthropic;
        const QString empty = QStringLiteral("The service returned an empty answer.");
        const QString echoed = QStringLiteral(
            "The service's answer contains your API key, so it was not put on the clipboard.");
        QTest::newRow("openAI empty content")
            << o << QByteArray("{\"choices\":[{\"message\":{\"content\":\"\"}}]}") << empty;
        QTest::newRow("openAI blanks and line breaks")
            << o << QByteArray("{\"choices\":[{\"message\":{\"content\":\" \\n\\t \\r\\n\"}}]}")
            << empty;
        QTest::newRow("openAI empty text")
            << o << QByteArray("{\"choices\":[{\"text\":\"\"}]}") << empty;
        QTest::newRow("anthropic empty block")
            << a << QByteArray("{\"content\":[{\"type\":\"text\",\"text\":\"\"}]}") << empty;
        QTest::newRow("anthropic no-break spaces")
            << a << QByteArray("{\"completion\":\"\u00a0\u3000\"}") << empty;
        QTest::newRow("openAI answer holding the key")
            << o
            << QByteArray("{\"choices\":[{\"message\":{\"content\":\"Your key is ") + key.toUtf8() +
                   "\"}}]}"
            << echoed;
        QTest::newRow("anthropic answer holding the key")
            << a << QByteArray("{\"completion\":\"") + key.toUtf8() + "\"}" << echoed;
        QTest::newRow("unknown shape holding the key")
            << o << QByteArray("{\"echo\":\"") + key.toUtf8() + "\"}"
            << "Failed to parse API response";
    }
    void refusedAnswers() {
        QFETCH(int, provider);
        QFETCH(QByteArray, body);
        QFETCH(QString, description);
        LogCapture capture;
        Outcomes outcomes;
        handleProviderResponse(body, 200, std::nullopt, LLMProvider::Case(provider), key,
                               outcomes.completion());
        QCOMPARE(outcomes.list.size(), 1);
        QVERIFY(!outcomes.list.first().succeeded());
        QCOMPARE(outcomes.list.first().error.description, description);
        for (const QString& line : std::as_const(capture.lines))
            QVERIFY2(!line.contains(key), qPrintable(line));
    }

    void answersAroundTheKeyStayAnswers() {
        // Without a key there is nothing to find; a part of the key is no key.
        QCOMPARE(extractAnswerText("{\"completion\":\"sk-test\"}", LLMProvider::anthropic, {}).text,
                 std::optional<QString>("sk-test"));
        QCOMPARE(
            extractAnswerText("{\"completion\":\"sk-test-SECRET\"}", LLMProvider::anthropic, key)
                .text,
            std::optional<QString>("sk-test-SECRET"));
    }

    // ---- A hostile error body ----

    void hostileErrorBodiesAreBounded_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("cut");
        // The key stands in the middle, where a cut would not hide it.
        const QByteArray x(2 * 1024 * 1024, 'x');
        const QByteArray huge = x + key.toUtf8() + x;
        QTest::newRow("5 MB error message")
            << 500 << QByteArray("{\"error\":{\"message\":\"") + huge + "\"}}" << true;
        QTest::newRow("5 MB text saying error") << 502 << "error " + huge << true;
        QTest::newRow("many lines")
            << 400 << "{\"error\":\n" + QByteArray(100000, '\n') + key.toUtf8() + "1}" << true;
        QTest::newRow("2xx error object")
            << 200 << QByteArray("{\"error\":{\"message\":\"") + huge + "\"}}" << true;
        // Not JSON: the parser's short complaint.
        QTest::newRow("2xx text saying error") << 200 << "error " + huge << false;
    }
    void hostileErrorBodiesAreBounded() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, cut);
        LogCapture capture;
        Outcomes outcomes;
        handleProviderResponse(body, status, std::nullopt, LLMProvider::openAI, key,
                               outcomes.completion());
        QCOMPARE(outcomes.list.size(), 1);
        const QString description = outcomes.list.first().error.description;
        QVERIFY2(description.size() <= 1000, qPrintable(QString::number(description.size())));
        QCOMPARE(description.endsWith(QChar(0x2026)), cut);
        QVERIFY(!description.contains(key));
        for (const QString& line : std::as_const(capture.lines)) {
            QVERIFY(line.size() <= 4000);
            QVERIFY(!line.contains(QLatin1Char('\n')));
            QVERIFY(!line.contains(key));
        }
    }

    void requestBodyLineShowsLengthAndBeginning() {
        LogCapture capture;
        const QString text = key + QStringLiteral(" and then\na long text ") + QString(5000, 'z');
        const QByteArray body =
            QJsonDocument(buildRequestBody("Fix:", text, std::nullopt, LLMProvider::openAI))
                .toJson(QJsonDocument::Compact);
        logRequestBody(body, key);
        QCOMPARE(capture.lines.size(), 1);
        const QString line = capture.lines.first();
        const QString masked = QString::fromUtf8(body).replace(key, "[API_KEY]");
        QCOMPARE(line, "- Request Body: (" + QString::number(body.size()) + " bytes) " +
                           masked.left(200) + "...");
    }

    // A long body is decoded only as far as its excerpt needs; the line is
    // the same as if the whole had been read.
    void longRequestBodyLineIsTheWholeBodysExcerpt_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("logged");
        const QByteArray keyBytes = key.toUtf8();
        QTest::newRow("key at the start of 1 MB")
            << keyBytes + " " + QByteArray(1024 * 1024, 'x') << true;
        QTest::newRow("key across the first window's end")
            << QByteArray(16 * 1024 - 5, 'y') + keyBytes + QByteArray(40 * 1024, 'z') << true;
        // Two-byte characters put a character's middle where a window ends.
        QTest::newRow("two-byte characters") << QString(40 * 1024, QChar(0xe9)).toUtf8() << true;
        // 200 characters of many combining marks each reach past the first
        // window, and the second.
        QString marked;
        for (int i = 0; i < 210; ++i)
            marked += QLatin1Char('e') + QString(200, QChar(0x301));
        QTest::newRow("characters longer than a window") << marked.toUtf8() << true;
        QTest::newRow("broken byte far past the excerpt")
            << QByteArray(100 * 1024, 'x') + "\xff" + QByteArray(10, 'x') << false;
        QTest::newRow("cut character at the very end")
            << QByteArray(100 * 1024, 'x') + "\xc3" << false;
    }
    void longRequestBodyLineIsTheWholeBodysExcerpt() {
        QFETCH(QByteArray, body);
        QFETCH(bool, logged);
        LogCapture capture;
        logRequestBody(body, key);
        if (!logged) {
            QCOMPARE(capture.lines, QStringList());
            return;
        }
        const QString masked = QString::fromUtf8(body).replace(key, "[API_KEY]");
        // Cut as every log line is: the excerpt of 200 heavy characters is long.
        QCOMPARE(capture.lines,
                 QStringList{cutText("- Request Body: (" + QString::number(body.size()) +
                                         " bytes) " + oneLine(graphemePrefix(masked, 200)) + "...",
                                     maxLogLineLength)});
    }

    void successfulAnswer() {
        LogCapture capture;
        Outcomes outcomes;
        const QByteArray body = R"({"content":[{"type":"text","text":" Done. "}]})";
        handleProviderResponse(body, 200, std::nullopt, LLMProvider::anthropic, key,
                               outcomes.completion());
        QCOMPARE(outcomes.list.size(), 1);
        QCOMPARE(*outcomes.list.first().text, QStringLiteral(" Done. "));
        QCOMPARE(capture.lines,
                 (QStringList{"API Response Status: 200",
                              "Raw API response: " + QString::fromUtf8(body) + "...",
                              "Parsing response from Anthropic...",
                              "Raw response snippet: " + QString::fromUtf8(body) + "..."}));
    }

    void noBody() {
        LogCapture capture;
        Outcomes outcomes;
        handleProviderResponse(std::nullopt, 204, std::nullopt, LLMProvider::openAI, key,
                               outcomes.completion());
        QCOMPARE(outcomes.list.size(), 1);
        QCOMPARE(outcomes.list.first().error.domain, QStringLiteral("NuvrelApp"));
        QCOMPARE(outcomes.list.first().error.code, 102);
        QCOMPARE(outcomes.list.first().error.description,
                 QStringLiteral("No data received from API"));
        QCOMPARE(capture.lines, QStringList{"API Response Status: 204"});
    }

    void noStatusMeansAnswer() {
        LogCapture capture;
        Outcomes outcomes;
        handleProviderResponse(QByteArray(R"({"completion":"Hi"})"), std::nullopt, std::nullopt,
                               LLMProvider::anthropic, key, outcomes.completion());
        QCOMPARE(*outcomes.list.first().text, QStringLiteral("Hi"));
        QCOMPARE(capture.lines.first(),
                 QStringLiteral(R"(Raw API response: {"completion":"Hi"}...)"));
    }

    void transportFailures_data() {
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("provider");
        QTest::addColumn<QString>("message");
        const int o = LLMProvider::openAI;
        const int a = LLMProvider::anthropic;
        const QString offline =
            "No internet connection available. Please check your network settings.";
        const QString lost = "Network connection was lost. Please try again.";
        const QString timedOut = "Request timed out. The server is taking too long to respond.";
        QTest::newRow("temporary network failure")
            << int(QNetworkReply::TemporaryNetworkFailureError) << o << offline;
        QTest::newRow("network session failed")
            << int(QNetworkReply::NetworkSessionFailedError) << o << offline;
        QTest::newRow("remote closed") << int(QNetworkReply::RemoteHostClosedError) << o << lost;
        QTest::newRow("host not found, OpenAI")
            << int(QNetworkReply::HostNotFoundError) << o
            << "Cannot connect to OpenAI API server. Please check your internet connection and "
               "try again.";
        QTest::newRow("host not found, Anthropic")
            << int(QNetworkReply::HostNotFoundError) << a
            << "Cannot connect to Anthropic API server. Please check your internet connection and "
               "try again.";
        QTest::newRow("transfer timeout")
            << int(QNetworkReply::OperationCanceledError) << o << timedOut;
        QTest::newRow("socket timeout") << int(QNetworkReply::TimeoutError) << a << timedOut;
        QTest::newRow("refused keeps its own text")
            << int(QNetworkReply::ConnectionRefusedError) << o << "Qt's own text";
        QTest::newRow("TLS keeps its own text")
            << int(QNetworkReply::SslHandshakeFailedError) << o << "Qt's own text";
        QTest::newRow("proxy keeps its own text")
            << int(QNetworkReply::ProxyConnectionRefusedError) << o << "Qt's own text";
    }
    void transportFailures() {
        QFETCH(int, error);
        QFETCH(int, provider);
        QFETCH(QString, message);
        LogCapture capture;
        Outcomes outcomes;
        const TransportFailure failure{error, QStringLiteral("Qt's own text"),
                                       transportFailureKind(error)};
        handleProviderResponse(QByteArray("ignored"), 200, failure, LLMProvider::Case(provider),
                               key, outcomes.completion());
        QCOMPARE(outcomes.list.size(), 1);
        const ProviderError& e = outcomes.list.first().error;
        QCOMPARE(e.domain, QStringLiteral("QNetworkReply::NetworkError"));
        QCOMPARE(e.code, error);
        QCOMPARE(e.description, message);
        QCOMPARE(capture.lines,
                 QStringList{QStringLiteral("API Error: %1 (Code: %2)").arg(message).arg(error)});
    }
};

QTEST_GUILESS_MAIN(TestProviderClient)
#include "test_provider_client.moc"
