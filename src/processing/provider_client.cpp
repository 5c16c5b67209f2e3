/*
 * Answers each request with a fixed failure through the caller's completion; the network manager,
 * a child of the client, sends nothing.
 */
#include "processing/provider_client.h"

#include <QNetworkAccessManager>

// STUB: owned by the transformation-core work.
ProviderClient::ProviderClient(int t, QObject* parent)
    : QObject(parent), network(new QNetworkAccessManager(this)), timeoutMs(t) {}
ProviderClient::~ProviderClient() = default;
void ProviderClient::sendToProvider(const QString&, const ProcessingSettings&,
                                    ProviderCompletion completion) {
    // Runs before sendToProvider returns, so callers need their state ready first; an empty
    // `completion` would throw std::bad_function_call.
    completion(ProviderOutcome::failure({QStringLiteral("NuvrelApp"), 400, QStringLiteral("stub")}));
}
