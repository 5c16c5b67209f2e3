#include "net/provider_client.h"

#include "core/instruction_composer.h"
#include "core/log.h"

#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>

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

} // namespace

using namespace nuvrel;

ProviderClient::ProviderClient(int t, QObject* parent) : QObject(parent), timeoutMs(t) {}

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

    const QString apiKey = settings.apiKey;
    const std::optional<QUrl> endpoint = resolveEndpoint(provider, settings.storedBaseUrl);
    // A server on this computer may need no key at all.
    if (apiKey.isEmpty() && !(endpoint && isLoopbackEndpoint(*endpoint))) {
        logLine(QStringLiteral("ERROR: No API Key is set. Please set your API key via the menu."));
        completion(ProviderOutcome::failure(
            {appErrorDomain, 400,
             QStringLiteral("Missing API Key. Please set your key in the menu.")}));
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
    request.setTransferTimeout(timeoutMs);
    // A redirect elsewhere would carry the key to a host nobody chose.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());

    logRequestBody(bytes, apiKey);

    // Made with the first request: a resident program that may never send
    // one does not pay for the network stack at start.
    if (!network) {
        network = new QNetworkAccessManager(this);
        network->setProxyFactory(new LoopbackDirectProxyFactory);
    }
    QNetworkReply* reply = network->post(request, bytes);
    reply->setProperty(exchangeProperty, true);
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, provider, apiKey, completion = std::move(completion)] {
                finish(reply, provider, apiKey, completion);
            });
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
    request.setTransferTimeout(timeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);
    const QMap<QString, QString> headers = buildModelsHeaders(apiKey, provider);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    QNetworkReply* reply = network->get(request);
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
    const QList<QNetworkReply*> replies = network->findChildren<QNetworkReply*>();
    for (QNetworkReply* reply : replies) {
        if (!reply->isRunning() || !reply->property(exchangeProperty).toBool())
            continue;
        reply->setProperty(cancelledProperty, true);
        reply->abort();
    }
}

void ProviderClient::finish(QNetworkReply* reply, LLMProvider provider, const QString& apiKey,
                            const ProviderCompletion& completion) {
    reply->deleteLater();
    if (reply->property(cancelledProperty).toBool()) {
        completion(
            ProviderOutcome::failure({appErrorDomain, int(QNetworkReply::OperationCanceledError),
                                      QStringLiteral("Request cancelled")}));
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
    handleProviderResponse(reply->readAll(), statusCode, std::nullopt, provider, apiKey,
                           completion);
}
