#include "net/provider_client.h"

#include "core/instruction_composer.h"
#include "core/log.h"

#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {

// System proxy settings for the services; loopback endpoints are always
// reached directly, so a plain-HTTP request to a local server never travels
// to a proxy elsewhere.
class LoopbackDirectProxyFactory : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
        if (nuvrel::isLoopbackHost(query.peerHostName()))
            return {QNetworkProxy(QNetworkProxy::NoProxy)};
        return QNetworkProxyFactory::systemProxyForQuery(query);
    }
};

// Set on each exchange's reply, and on a reply aborted by cancelRunning()
// before the abort, so its end is told apart from a timeout.
constexpr const char* exchangeProperty = "nuvrelExchange";
constexpr const char* cancelledProperty = "nuvrelCancelled";

// Why a reply was ended from this side, kept on the reply until it finishes.
const char* const endedProperty = "nuvrelEnded";
const char* const receivedProperty = "nuvrelReceived";
constexpr int endedByDeadline = 1;
constexpr int endedTooLarge = 2;

// The app's own code for an answer refused for its size.
constexpr int answerTooLargeCode = 103;

constexpr qint64 readAheadBytes = 256 * 1024;

} // namespace

using namespace nuvrel;

ProviderClient::ProviderClient(Limits l, QObject* parent) : QObject(parent), limits(l) {}

QNetworkAccessManager* ProviderClient::networkManager() {
    // Made with the first request: a resident program that may never send
    // one does not pay for the network stack at start.
    if (!network) {
        network = new QNetworkAccessManager(this);
        network->setProxyFactory(new LoopbackDirectProxyFactory);
    }
    return network;
}

ProviderClient::ProviderClient(int transferTimeoutMs, QObject* parent)
    : ProviderClient(Limits{.transferTimeoutMs = transferTimeoutMs}, parent) {}

int ProviderClient::deadlineFor(const QUrl& endpoint) const {
    return isLoopbackHost(endpoint.host()) ? limits.loopbackDeadlineMs : limits.deadlineMs;
}

void ProviderClient::refuseIfTooLarge(QNetworkReply* reply, qint64 size) {
    if (size <= limits.maxAnswerBytes || !reply->isRunning() ||
        reply->property(endedProperty).isValid())
        return;
    reply->setProperty(endedProperty, endedTooLarge);
    reply->setProperty(receivedProperty, size);
    reply->abort();
}

ProviderClient::~ProviderClient() {
    shuttingDown = true;
    if (!network)
        return;
    // abort() finishes each reply at once, which reports it to its completion.
    const QList<QNetworkReply*> replies = network->findChildren<QNetworkReply*>();
    for (QNetworkReply* reply : replies)
        if (reply->isRunning())
            reply->abort();
}

void ProviderClient::sendToProvider(const QString& text, const ProcessingSettings& settings,
                                    ProviderCompletion completion) {
    const LLMProvider provider = providerFromRaw(settings.selectedProviderRaw);
    const QString instruction =
        buildSystemInstruction(settings.prompts, settings.selectedPromptId, settings.lastUsedPrompt,
                               settings.selectedLanguageRaw);

    const QString apiKey = trimmedApiKey(settings.apiKey);
    const std::optional<QUrl> endpoint = resolveEndpoint(provider, settings.storedBaseUrl);
    // A server on this computer may need no key at all.
    if (apiKey.isEmpty() && !(endpoint && isLoopbackEndpoint(*endpoint))) {
        logLine(QStringLiteral("ERROR: No API Key is set. Please set your API key via the menu."));
        completion(ProviderOutcome::failure(
            {appErrorDomain, 400,
             QStringLiteral("Missing API Key. Please set your key in the menu.")}));
        return;
    }
    // It would go into an HTTP header as it is, and break the request there.
    if (containsControlCharacter(apiKey)) {
        logLine(QStringLiteral("ERROR: ") + apiKeyControlCharacterMessage);
        completion(ProviderOutcome::failure({appErrorDomain, 400, apiKeyControlCharacterMessage}));
        return;
    }

    const QMap<QString, QString> headers = buildRequestHeaders(apiKey, provider);
    // Written once, straight into the buffer that is sent.
    const QByteArray bytes = writeRequestBody(
        instruction, text,
        settings.customModel.isEmpty() ? std::nullopt : std::optional(settings.customModel),
        provider);
    logRequestHeaders(headers, apiKey);

    if (!endpoint) {
        completion(ProviderOutcome::failure(
            {appErrorDomain, 100, QStringLiteral("Invalid API endpoint URL")}));
        return;
    }

    QNetworkRequest request(*endpoint);
    request.setTransferTimeout(limits.transferTimeoutMs);
    // A redirect elsewhere would carry the key to a host nobody chose.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());

    logRequestBody(bytes, apiKey);

    QNetworkReply* reply = networkManager()->post(request, bytes);
    reply->setProperty(exchangeProperty, true);
    // The transfer timeout starts again with every byte, so a server that
    // trickles would keep the run busy for ever; this one does not.
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    deadline->setTimerType(Qt::CoarseTimer);
    connect(deadline, &QTimer::timeout, reply, [reply] {
        if (!reply->isRunning() || reply->property(endedProperty).isValid())
            return;
        reply->setProperty(endedProperty, endedByDeadline);
        reply->abort();
    });
    deadline->start(deadlineFor(*endpoint));
    // The announced size first, so an answer too large is refused before
    // any of it is kept; then what has come, for an answer without one.
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid())
            refuseIfTooLarge(reply, length.toLongLong());
    });
    // Qt reads no further ahead than its small buffer; the answer is taken
    // from there piece by piece and counted, so no more than the limit and
    // one piece is ever held.
    reply->setReadBufferSize(readAheadBytes);
    auto answer = std::make_shared<QByteArray>();
    connect(reply, &QNetworkReply::readyRead, this, [this, reply, answer] {
        if (reply->property(endedProperty).isValid())
            return;
        answer->append(reply->readAll());
        refuseIfTooLarge(reply, answer->size());
    });
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, answer, provider, apiKey, completion = std::move(completion)] {
                answer->append(reply->readAll());
                finish(reply, *answer, provider, apiKey, completion);
            });
}

void ProviderClient::connectAhead(LLMProvider provider, const QString& storedBase) {
    const std::optional<QUrl> endpoint = resolveEndpoint(provider, storedBase);
    if (!endpoint)
        return;
    if (endpoint->scheme() == QLatin1String("https")) {
        // The protocols a request offers, so that it finds this connection.
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setAllowedNextProtocols(
            {QSslConfiguration::ALPNProtocolHTTP2, QSslConfiguration::NextProtocolHttp1_1});
        networkManager()->connectToHostEncrypted(endpoint->host(), endpoint->port(443), config);
    } else {
        networkManager()->connectToHost(endpoint->host(), endpoint->port(80));
    }
}

void ProviderClient::fetchModels(LLMProvider provider, const QString& storedBase,
                                 const QString& apiKey, ModelsCompletion completion) {
    const std::optional<QUrl> url = modelsEndpoint(provider, storedBase);
    if (!url) {
        completion(std::nullopt, QStringLiteral("Invalid API endpoint URL"));
        return;
    }
    if (apiKey.isEmpty() && !isLoopbackEndpoint(*url)) {
        completion(std::nullopt, QStringLiteral("no API key is set"));
        return;
    }
    QNetworkRequest request(*url);
    request.setTransferTimeout(limits.transferTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);
    const QMap<QString, QString> headers = buildModelsHeaders(apiKey, provider);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    QNetworkReply* reply = networkManager()->get(request);
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, apiKey, completion = std::move(completion)] {
                reply->deleteLater();
                // Whoever asked is going away too.
                if (shuttingDown)
                    return;
                const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                if (reply->error() != QNetworkReply::NoError) {
                    const QString reason = status.isValid()
                                               ? QStringLiteral("HTTP ") + status.toString()
                                               : reply->errorString();
                    completion(std::nullopt, maskApiKey(reason, apiKey));
                    return;
                }
                const std::optional<QStringList> models = parseModelList(reply->readAll());
                if (!models) {
                    completion(std::nullopt, QStringLiteral("the answer holds no model list"));
                    return;
                }
                completion(models, QString());
            });
}

void ProviderClient::cancelRunning() {
    if (!network)
        return;
    const QList<QNetworkReply*> replies = network->findChildren<QNetworkReply*>();
    for (QNetworkReply* reply : replies) {
        if (!reply->isRunning() || !reply->property(exchangeProperty).toBool())
            continue;
        reply->setProperty(cancelledProperty, true);
        reply->abort();
    }
}

void ProviderClient::finish(QNetworkReply* reply, const QByteArray& body, LLMProvider provider,
                            const QString& apiKey, const ProviderCompletion& completion) {
    reply->deleteLater();
    if (reply->property(cancelledProperty).toBool()) {
        completion(
            ProviderOutcome::failure({appErrorDomain, int(QNetworkReply::OperationCanceledError),
                                      QStringLiteral("Request cancelled")}));
        return;
    }
    const int ended = reply->property(endedProperty).toInt();
    if (ended == endedTooLarge) {
        const QString message =
            answerTooLargeMessage(reply->property(receivedProperty).toLongLong());
        logLine(QStringLiteral("API Error: ") + message);
        completion(ProviderOutcome::failure({appErrorDomain, answerTooLargeCode, message}));
        return;
    }
    if (ended == endedByDeadline) {
        handleProviderResponse(std::nullopt, std::nullopt,
                               TransportFailure{int(QNetworkReply::TimeoutError),
                                                reply->errorString(),
                                                TransportFailureKind::timedOut},
                               provider, apiKey, completion);
        return;
    }
    const QNetworkReply::NetworkError error = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);

    // Qt reports HTTP error statuses as reply errors too (content, protocol
    // and server classes, 200 and up). Those are answers. Errors of the
    // network and proxy classes are not, even when a status line arrived
    // first: an answer cut off or stalled half-way is a lost connection.
    const bool transportError = error != QNetworkReply::NoError && int(error) < 200;
    if (error != QNetworkReply::NoError && (transportError || !status.isValid())) {
        TransportFailure failure{int(error), reply->errorString(), transportFailureKind(error)};
        if (shuttingDown && error == QNetworkReply::OperationCanceledError)
            failure.kind = TransportFailureKind::other;
        handleProviderResponse(std::nullopt, std::nullopt, failure, provider, apiKey, completion);
        return;
    }
    std::optional<int> statusCode;
    if (status.isValid())
        statusCode = status.toInt();
    handleProviderResponse(body, statusCode, std::nullopt, provider, apiKey, completion);
}
