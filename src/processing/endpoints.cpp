/*
 * Stores and logs the address each provider is reached at, and fetches the list of models offered
 * there. A fetch runs in two steps: the key is read from the keyring asynchronously, then the list
 * comes from the cache or from the provider. The provider and address are fixed at the start and
 * passed through both steps, so a settings change on the way cannot mix one endpoint with
 * another's key.
 */
#include "core/log.h"
#include "core/provider_protocol.h"
#include "shell/app_delegate.h"

#include <QCryptographicHash>
#include <QPointer>

namespace {

// The cache is keyed by a digest, so it holds no second copy of the key.
QByteArray keyDigest(const QString& apiKey) {
    return QCryptographicHash::hash(apiKey.toUtf8(), QCryptographicHash::Sha256);
}

} // namespace

// Returns an empty text on success, also when nothing changed, and otherwise the problem to show;
// a rejected address leaves the stored one untouched.
QString AppDelegate::setStoredBaseUrl(LLMProvider provider, const QString& typed) {
    const QString base = typed.trimmed();
    const QString problem = nuvrel::baseUrlProblem(base);
    if (!problem.isEmpty())
        return problem;
    if (base == settings.baseUrl(provider))
        return {};
    settings.setBaseUrl(provider, base);
    return {};
}

void AppDelegate::logEndpointInForce(LLMProvider provider) const {
    nuvrel::logLine(nuvrel::endpointInForceLine(provider, settings.baseUrl(provider)));
}

void AppDelegate::logEndpointsInForce() const {
    // The public services need no mention; any other endpoint is named once.
    for (LLMProvider provider : LLMProvider::allCases()) {
        const QString stored = settings.baseUrl(provider);
        if (nuvrel::endpointChoice(provider, stored).origin !=
            nuvrel::EndpointOrigin::publicService)
            nuvrel::logLine(nuvrel::endpointInForceLine(provider, stored));
    }
}

void AppDelegate::fetchModelList(std::function<void(const QStringList&)> done) {
    const LLMProvider provider = currentProvider();
    const QString stored = settings.baseUrl(provider);
    const QString account = nuvrel::keyAccount(provider, stored);
    // The keyring is asked without waiting: a window that wants the list
    // stays usable whatever the keyring does.
    desktop.credentials.readAsync(
        account, [weak = QPointer<AppDelegate>(this), provider, stored, account,
                  done = std::move(done)](const CredentialStore::ReadResult& read) mutable {
            if (weak)
                weak->fetchModelListWith(provider, stored, weak->settings.apiKeyFrom(read, account),
                                         std::move(done));
        });
}

void AppDelegate::fetchModelListWith(LLMProvider provider, const QString& stored,
                                     const QString& key,
                                     std::function<void(const QStringList&)> done) {
    // Without a valid URL the endpoint is an empty text, and the request still goes to the client.
    const std::optional<QUrl> url = nuvrel::modelsEndpoint(provider, stored);
    const QString endpoint = url ? url->toString() : QString();
    // Both must match, since another key at the same address may be offered other models.
    if (modelListCache && modelListCache->endpoint == endpoint &&
        modelListCache->keyDigest == keyDigest(key)) {
        done(modelListCache->models);
        return;
    }
    // Endpoint and digest are captured now, so the list is filed under what it was asked with. If
    // the delegate is gone by then, the callback is not run.
    providerClient->fetchModels(
        provider, stored, key,
        [weak = QPointer<AppDelegate>(this), provider, endpoint, digest = keyDigest(key),
         done = std::move(done)](const std::optional<QStringList>& models, const QString& error) {
            if (!weak)
                return;
            // A failure gives the caller an empty list and is not cached, so the next call asks
            // again.
            if (!models) {
                nuvrel::logLine(QStringLiteral("Model list from ") + provider.rawValue() +
                                QStringLiteral(" unavailable: ") + error);
                done({});
                return;
            }
            // One entry is kept: a list from another endpoint or key replaces it.
            weak->modelListCache = ModelListCache{endpoint, digest, *models};
            done(*models);
        });
}
