#pragma once

#include "core/types.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

// The settings one request needs, taken together when the run starts.
struct ProcessingSettings {
    QList<Prompt> prompts;
    QString selectedPromptId;
    QString lastUsedPrompt;
    QString selectedLanguageRaw;
    QString selectedProviderRaw;
    QString apiKey;
    QString customModel;
    // The selected provider's stored base URL; empty for the public service.
    QString storedBaseUrl;
    // The text carries a password manager's mark: the log shows the size of
    // what is sent and answered, never the words.
    bool textIsSecret = false;
};

struct ProviderError {
    QString domain;
    int code = 0;
    QString description; // shown to the user
};

// Either the answer text or an error.
struct ProviderOutcome {
    std::optional<QString> text;
    ProviderError error;

    bool succeeded() const { return text.has_value(); }
    static ProviderOutcome success(const QString& t) { return {t, {}}; }
    static ProviderOutcome failure(ProviderError e) { return {std::nullopt, std::move(e)}; }
};

using ProviderCompletion = std::function<void(const ProviderOutcome&)>;

namespace nuvrel {

// The domain of errors the program finds itself, before or around an exchange.
inline const QString appErrorDomain = QStringLiteral("NuvrelApp");

// Anthropic only for exactly "Anthropic"; every other text means OpenAI.
LLMProvider providerFromRaw(const QString& selectedProviderRaw);
QString defaultModel(LLMProvider provider);
QString endpointPath(LLMProvider provider);   // "/v1/chat/completions", "/v1/messages"
QString operationPath(LLMProvider provider);  // "/chat/completions", "/messages"
QString defaultBaseUrl(LLMProvider provider); // the service's public HTTPS host
const char* baseUrlEnvironmentVariable(LLMProvider provider); // NUVREL_OPENAI_BASE_URL, ...

// "localhost", 127.0.0.0/8 and ::1: the only hosts that may be spoken to in
// plain HTTP, since nothing there crosses a network.
bool isLoopbackHost(const QString& host);
// Where requests and the model list go for a base address
// ("scheme://host[:port][/prefix]"). A prefix whose last segment is a version
// ("v1", "v1beta", "v4") or "openai" gets the operation ("/chat/completions",
// "/messages") and "/models" appended; one that already ends in the operation
// is the request URL, with "/models" beside it; any other gets "/v1" first.
// None when the base is not a usable URL or would send the key unencrypted.
struct ServiceUrls {
    QUrl request;
    QUrl models;
};
std::optional<ServiceUrls> serviceUrls(const QString& base, LLMProvider provider);
std::optional<QUrl> endpointFromBase(const QString& base, LLMProvider provider);
// Scheme, host, port and path of a usable base, without a trailing slash;
// empty for any other text.
QString normalisedBase(const QString& base);
// The endpoint for this request: the provider's base URL variable, read now,
// else the stored base URL, else the default host.
std::optional<QUrl> resolveEndpoint(LLMProvider provider, const QString& storedBase = {});

// The preference that holds a provider's base URL: "openaiBaseURL", "anthropicBaseURL".
QString baseUrlSettingKey(LLMProvider provider);

// Which base URL is in force, and why: the environment variable wins over the
// stored value, which wins over the public service.
enum class EndpointOrigin { publicService, settings, environment };
struct EndpointChoice {
    QString base;
    EndpointOrigin origin = EndpointOrigin::publicService;
};
EndpointChoice endpointChoice(LLMProvider provider, const QString& storedBase);
// The keyring account of the key for the endpoint in force: "apiKey" for
// the public service (also when an environment variable moves it), else
// "endpoint:" + the normalised stored base.
QString keyAccount(LLMProvider provider, const QString& storedBase);
// What the key dialogs name: the provider for the public service, else the
// stored endpoint's host ("openrouter.ai").
QString keyOwnerName(LLMProvider provider, const QString& storedBase);

// One log line naming the request URL in force and where it comes from. It
// is shown only when usable (a usable base carries no user info).
QString endpointInForceLine(LLMProvider provider, const QString& storedBase);

// Why a typed base URL may not be stored; empty when it may (an empty text
// means the public service): "Invalid API endpoint URL", or "Plain http:// is
// allowed only for this computer (localhost)".
QString baseUrlProblem(const QString& base);

// A loopback endpoint is a server on this computer (Ollama, LM Studio,
// llama.cpp): requests to it may go without a key.
bool isLoopbackEndpoint(const QUrl& endpoint);

// The model list of the endpoint in force (serviceUrls' models).
std::optional<QUrl> modelsEndpoint(LLMProvider provider, const QString& storedBase);
// The headers of a models request: the key's header (none without a key) and
// Anthropic's version.
QMap<QString, QString> buildModelsHeaders(const QString& apiKey, LLMProvider provider);
// The chat models named in a /v1/models answer, sorted, without OpenAI's
// embedding, speech, image and moderation models, each once, at most
// maxModels of them (the first the service lists). None when the answer has
// no model list. Linear in the answer's size.
inline constexpr qint64 maxModelListBytes = 1024 * 1024;
inline constexpr int maxModels = 1000;
std::optional<QStringList> parseModelList(const QByteArray& body);

// Every occurrence of the key (as typed, and as written inside a JSON string)
// replaced by "[API_KEY]". The result never contains the key.
QString maskApiKey(const QString& text, const QString& apiKey);

// A key comes with surrounding blanks and line breaks from `echo ... |
// secret-tool store` and from pasting; none of them belongs to it.
QString trimmedApiKey(const QString& key);
// A control character, line or paragraph separator: such a key would break
// the HTTP header it goes into.
bool containsControlCharacter(const QString& text);
inline const QString apiKeyControlCharacterMessage =
    QStringLiteral("The API key contains a line break or control character.");

// Limits of one exchange, whatever the service does.
inline constexpr qint64 maxAnswerBytes = 8 * 1024 * 1024;
inline constexpr int maxDescriptionLength = 1000; // of an error shown in an alert
// "The answer is too large (N MB)." with N rounded up.
QString answerTooLargeMessage(qint64 bytes);
inline const QString keyInAnswerMessage = QStringLiteral(
    "The service's answer contains your API key, so it was not put on the clipboard.");
inline const QString emptyAnswerMessage = QStringLiteral("The service returned an empty answer.");

// Without a key (a keyless loopback endpoint) no key header is sent.
QMap<QString, QString> buildRequestHeaders(const QString& apiKey, LLMProvider provider);
// With `stream`, the one member more that asks for the answer as events.
QJsonObject buildRequestBody(const QString& instruction, const QString& text,
                             const std::optional<QString>& customModel, LLMProvider provider,
                             bool stream = false);
// The same body as compact JSON, written straight into one buffer: the bytes
// QJsonDocument(buildRequestBody(...)).toJson(QJsonDocument::Compact) gives.
QByteArray writeRequestBody(const QString& instruction, const QString& text,
                            const std::optional<QString>& customModel, LLMProvider provider,
                            bool stream = false);
QString resolveModel(const QString& model, LLMProvider provider);
void logRequestHeaders(const QMap<QString, QString>& headers, const QString& apiKey);
// "- Request Body: (N bytes) " + the body's first 200 characters, key masked,
// + "..."; nothing for a body that is not UTF-8. For a secret text, the size
// alone.
void logRequestBody(const QByteArray& body, const QString& apiKey, bool secretText = false);

// A failed exchange below HTTP: no answer at all, or an answer cut short.
enum class TransportFailureKind { notConnected, connectionLost, hostNotFound, timedOut, other };
// The codes of QNetworkReply::NetworkError this program tells apart, kept
// here so that only the module that makes requests links QtNetwork (it
// checks them against Qt's own at build time).
namespace networkError {
inline constexpr int none = 0;
inline constexpr int connectionRefused = 1;
inline constexpr int remoteHostClosed = 2;
inline constexpr int hostNotFound = 3;
inline constexpr int timeout = 4;
inline constexpr int operationCanceled = 5;
inline constexpr int temporaryNetworkFailure = 7;
inline constexpr int networkSessionFailed = 8;
// Below this, the network and proxy classes; from it, answers with an HTTP
// error status (content, protocol and server classes).
inline constexpr int firstAnswerError = 200;
} // namespace networkError

struct TransportFailure {
    int code = 0; // a QNetworkReply::NetworkError value
    QString description;
    TransportFailureKind kind = TransportFailureKind::other;
};
QString transportErrorDomain(); // "QNetworkReply::NetworkError"
// Qt reports a transfer timeout as OperationCanceledError; the client never
// cancels a request for any other reason while it is alive.
TransportFailureKind transportFailureKind(int code);

// Interprets a finished exchange and calls `completion` once.
void handleProviderResponse(const std::optional<QByteArray>& body, std::optional<int> statusCode,
                            const std::optional<TransportFailure>& failure, LLMProvider provider,
                            const QString& apiKey, const ProviderCompletion& completion,
                            bool secretText = false);
// For a body that arrived with a 2xx status (or without a status). An answer
// that is blank or contains the key is an error; failures' descriptions are
// at most maxDescriptionLength long.
ProviderOutcome extractAnswerText(const QByteArray& body, LLMProvider provider,
                                  const QString& apiKey = {}, bool secretText = false);

} // namespace nuvrel
