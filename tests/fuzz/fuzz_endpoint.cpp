// The base URL a person puts in NUVREL_OPENAI_BASE_URL or
// NUVREL_ANTHROPIC_BASE_URL. An accepted one never sends the key in the
// clear to another machine, carries no credentials, query or fragment, and
// ends in the service's path.

#include "core/provider_protocol.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLog();
    if (size < 1)
        return 0;
    const LLMProvider provider = (data[0] & 1) ? LLMProvider::anthropic : LLMProvider::openAI;
    const QString base = QString::fromUtf8(fuzz::bytes(data + 1, size - 1));

    const std::optional<QUrl> endpoint = nuvrel::endpointFromBase(base, provider);
    if (!endpoint)
        return 0;
    const QString detail = base + QLatin1String(" -> ") + endpoint->toString();
    fuzz::check(endpoint->isValid(), "an accepted endpoint is valid", detail);
    const QString scheme = endpoint->scheme();
    fuzz::check(scheme == QLatin1String("https") ||
                    (scheme == QLatin1String("http") && nuvrel::isLoopbackHost(endpoint->host())),
                "plain HTTP only on this machine", detail);
    fuzz::check(!endpoint->host().isEmpty(), "an endpoint names a host", detail);
    fuzz::check(endpoint->userInfo().isEmpty(), "no credentials in an endpoint", detail);
    fuzz::check(!endpoint->hasQuery() && !endpoint->hasFragment(), "no query or fragment", detail);
    fuzz::check(endpoint->path().endsWith(nuvrel::operationPath(provider)),
                "the service's path comes last", detail);
    // What goes on the wire names the same host.
    const QUrl reparsed(endpoint->toString(QUrl::FullyEncoded), QUrl::StrictMode);
    fuzz::check(reparsed.isValid() && reparsed.host() == endpoint->host() &&
                    reparsed.scheme() == scheme,
                "the endpoint reads back as the same host", detail);
    return 0;
}
