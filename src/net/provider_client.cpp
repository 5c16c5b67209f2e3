/*
 * Turns a request for the selected service into one HTTP exchange, and the outcome of that
 * exchange into a call of the caller's completion. Both text calls go through send(), which checks
 * key and endpoint, builds headers and body, and starts the exchange on the transport that http()
 * makes on demand. Whole answers, and streams that prove not to be one, end in finish(), which
 * maps the way the exchange ended to a failure or passes the body on. fetchModels() applies limits
 * of its own and reads its outcome itself. What a request needs later travels in its lambda
 * captures, so requests running together share only the client's transport, limits and shutdown
 * flag.
 */
#include "net/provider_client.h"

#include "core/answer_stream.h"
#include "core/instruction_composer.h"
#include "core/log.h"
#include "net/http_transport.h"

#include <algorithm>
#include <memory>

namespace {

// The app's own codes for an answer refused for its size, and for requests
// that cannot be made at all.
constexpr int answerTooLargeCode = 103;
constexpr int noTransportCode = 104;

} // namespace

using namespace nuvrel;

// Storing the loader as a lambda means that building a client opens no module; http() calls it
// later. The host test goes along so that the transport can tell loopback hosts apart.
ProviderClient::ProviderClient(Limits l, QObject* parent)
    : QObject(parent),
      factory([](QString* error) { return loadHttpTransport(&nuvrel::isLoopbackHost, error); }),
      limits(l) {}

// The other limits keep their defaults, so 90000 here would still let a remote exchange end at its
// 60000 ms deadline.
ProviderClient::ProviderClient(int transferTimeoutMs, QObject* parent)
    : ProviderClient(Limits{.transferTimeoutMs = transferTimeoutMs}, parent) {}

ProviderClient::ProviderClient(TransportFactory f, QObject* parent)
    : QObject(parent), factory(std::move(f)) {}

// The result stays owned by `transport` and may be null. A failure is remembered: once
// transportError holds text, later calls return null without trying again, and callers quote that
// text. During shutdown no new transport is made, even if a completion run by the destructor sends
// another request.
HttpTransport* ProviderClient::http() {
    // Made with the first request: a resident program that may never send
    // one does not pay for the network stack at start.
    if (!transport && !shuttingDown && transportError.isEmpty()) {
        transport = factory(&transportError);
        // A factory may fail without a reason. An empty transportError would let the next call try
        // again and leave the callers' messages without a cause.
        if (!transport && transportError.isEmpty())
            transportError = QStringLiteral("no HTTP transport");
    }
    return transport.get();
}

// With the default limits, an endpoint on a loopback host gets 300000 ms and any other gets 60000
// ms.
int ProviderClient::deadlineFor(const QUrl& endpoint) const {
    return isLoopbackHost(endpoint.host()) ? limits.loopbackDeadlineMs : limits.deadlineMs;
}

ProviderClient::~ProviderClient() {
    // Must be set before the reset, because completions run inside it: fetchModels() then stays
    // silent and http() makes no second transport. Resetting here, not in the implicit member
    // destruction, also keeps the members alive for the lambdas that call finish() through `this`.
    shuttingDown = true;
    // Ends each running exchange at once, which reports it to its completion.
    transport.reset();
}

void ProviderClient::sendToProvider(const QString& text, const ProcessingSettings& settings,
                                    ProviderCompletion completion) {
    // The empty growth callback is what makes send() ask for a whole answer.
    send(text, settings, {}, std::move(completion));
}

void ProviderClient::streamFromProvider(const QString& text, const ProcessingSettings& settings,
                                        StreamGrowth grown, ProviderCompletion completion) {
    // send() takes an empty callback to mean no streaming, so a missing one is replaced by one
    // that does nothing and the request still asks for a stream.
    if (!grown)
        grown = [](const QString&) {};
    send(text, settings, std::move(grown), std::move(completion));
}

// Failures found before the exchange starts call `completion` before this returns, so a caller
// must have its own state ready by then. An exchange that does start reports from the event loop
// or, at shutdown, from the destructor.
void ProviderClient::send(const QString& text, const ProcessingSettings& settings,
                          StreamGrowth grown, ProviderCompletion completion) {
    const bool stream = bool(grown);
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
        provider, stream);
    logRequestHeaders(headers, apiKey);

    // Tested after the key, so an empty key together with an invalid address is reported as the
    // missing key (400), not as code 100.
    if (!endpoint) {
        completion(ProviderOutcome::failure(
            {appErrorDomain, 100, QStringLiteral("Invalid API endpoint URL")}));
        return;
    }

    // The body shares its data with `bytes`, so nothing is copied and `bytes` can still be logged
    // below. Marking the exchange cancellable is what lets cancelRunning() reach it.
    HttpExchange exchange{.url = *endpoint,
                          .headers = {},
                          .post = true,
                          .body = bytes,
                          .transferTimeoutMs = limits.transferTimeoutMs,
                          .deadlineMs = deadlineFor(*endpoint),
                          .maxAnswerBytes = limits.maxAnswerBytes,
                          .cancellable = true,
                          .onPiece = {}};
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        exchange.headers.append({it.key().toUtf8(), it.value().toUtf8()});

    // Copied out because `settings` is the caller's reference and may be gone when the answer
    // arrives.
    const bool secretText = settings.textIsSecret;
    logRequestBody(bytes, apiKey, secretText);

    HttpTransport* http = this->http();
    if (!http) {
        const QString message = QStringLiteral("Cannot make requests: ") + transportError;
        logLine(QStringLiteral("ERROR: ") + message);
        completion(ProviderOutcome::failure({appErrorDomain, noTransportCode, message}));
        return;
    }
    if (!stream) {
        // Capturing `this` holds because the destructor ends the running exchanges before the
        // client's members go.
        http->start(std::move(exchange),
                    [this, provider, apiKey, secretText,
                     completion = std::move(completion)](const HttpOutcome& outcome) {
                        finish(outcome, provider, apiKey, secretText, completion);
                    });
        return;
    }
    // Read as events only when the service answers with a success status and
    // no JSON body: an error status, or a service that ignores "stream",
    // is read as a whole answer is.
    struct Streamed {
        explicit Streamed(LLMProvider p) : events(p) {}
        AnswerStream events;
        StreamedText shown;
        bool reading = false;
    };
    // Shared by the piece callback and the completion, which both outlive this call; the last of
    // them to go releases it.
    auto streamed = std::make_shared<Streamed>(provider);
    exchange.onPiece = [streamed, apiKey, grown](std::optional<int> status,
                                                 const QByteArray& contentType,
                                                 QByteArrayView piece) {
        // Once a piece passes this test, the later ones are fed without testing again. A 200 with
        // "text/event-stream" starts the reading; a 429, or a 200 with "application/json;
        // charset=utf-8", never does, and the body the transport collected goes to finish().
        if (!streamed->reading) {
            if (!status || *status < 200 || *status >= 300 ||
                contentType.trimmed().toLower().startsWith("application/json"))
                return;
            streamed->reading = true;
        }
        streamed->events.feed(piece);
        // next() gets the whole text so far and returns only what is to be added, which can be
        // nothing. The last argument is false while more may come and true for the final call in
        // the completion.
        const QString more = streamed->shown.next(streamed->events.text(), apiKey, false);
        if (!more.isEmpty())
            grown(more);
    };
    http->start(
        std::move(exchange), [this, provider, apiKey, secretText, streamed, grown,
                              completion = std::move(completion)](const HttpOutcome& outcome) {
            // An exchange ended early is a failure even if part of its text has already been
            // shown.
            if (outcome.ended != HttpOutcome::Ended::no || !streamed->reading) {
                finish(outcome, provider, apiKey, secretText, completion);
                return;
            }
            streamed->events.finish();
            // A success status without a single event means the service sent something else, so
            // the collected body is read as a whole answer.
            if (!streamed->events.sawEvents()) {
                finish(outcome, provider, apiKey, secretText, completion);
                return;
            }
            // A connection lost after the stream's own end marker does no harm: the text is
            // complete and the error is passed over.
            const int error = outcome.networkError;
            // A stream cut off half-way, without its end, is a lost connection.
            if (error != networkError::none && error < networkError::firstAnswerError &&
                !streamed->events.ended()) {
                finish(outcome, provider, apiKey, secretText, completion);
                return;
            }
            logLine(QStringLiteral("API Response Status: ") +
                    QString::number(outcome.status.value_or(200)));
            // Has to come before `completion`, so that the pieces given to `grown` add up to the
            // full answer by the time the caller is told it is over.
            const QString rest = streamed->shown.next(streamed->events.text(), apiKey, true);
            if (!rest.isEmpty())
                grown(rest);
            // A stream that was read to its end can still yield a failure, which is logged on one
            // line.
            const ProviderOutcome result = streamOutcome(streamed->events, apiKey);
            if (!result.succeeded())
                logLine(QStringLiteral("API Error: ") + oneLine(result.error.description));
            completion(result);
        });
}

// Failures are silent here, since the request that follows meets the same condition and reports
// it. This may be the call that makes the transport.
void ProviderClient::connectAhead(LLMProvider provider, const QString& storedBase) {
    const std::optional<QUrl> endpoint = resolveEndpoint(provider, storedBase);
    if (!endpoint)
        return;
    if (HttpTransport* http = this->http())
        http->connectAhead(*endpoint);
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
    HttpTransport* http = this->http();
    if (!http) {
        completion(std::nullopt, QStringLiteral("cannot make requests: ") + transportError);
        return;
    }
    // `post` and `cancellable` keep their defaults, which makes this a GET that cancelRunning()
    // leaves alone.
    HttpExchange exchange;
    exchange.url = *url;
    // The silence allowed never exceeds the whole deadline: 60000 and 15000 give 15000, while a
    // transfer timeout shortened to 200 stays 200.
    exchange.transferTimeoutMs = std::min(limits.transferTimeoutMs, limits.modelsDeadlineMs);
    exchange.deadlineMs = limits.modelsDeadlineMs;
    exchange.maxAnswerBytes = limits.maxModelListBytes;
    const QMap<QString, QString> headers = buildModelsHeaders(apiKey, provider);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        exchange.headers.append({it.key().toUtf8(), it.value().toUtf8()});
    http->start(std::move(exchange), [this, apiKey, deadline = limits.modelsDeadlineMs,
                                      cap = limits.maxModelListBytes,
                                      completion =
                                          std::move(completion)](const HttpOutcome& outcome) {
        // Whoever asked is going away too.
        if (shuttingDown || outcome.ended == HttpOutcome::Ended::shutDown)
            return;
        // Dividing by 1000.0 keeps fractions, so 15000 reads as 15 seconds and 500 as 0.5.
        if (outcome.ended == HttpOutcome::Ended::byDeadline) {
            completion(std::nullopt, QStringLiteral("the service did not send it within %1 seconds")
                                         .arg(deadline / 1000.0));
            return;
        }
        if (outcome.ended == HttpOutcome::Ended::tooLarge) {
            completion(std::nullopt,
                       QStringLiteral("the list is larger than %1 KiB").arg(cap / 1024));
            return;
        }
        if (outcome.ended != HttpOutcome::Ended::no) {
            completion(std::nullopt, QStringLiteral("the request was cancelled"));
            return;
        }
        // Qt sets an error for HTTP error statuses too. A 401 therefore reads "HTTP 401", while a
        // refused connection, having no status, gives the transport's own text.
        if (outcome.networkError != networkError::none) {
            const QString reason = outcome.status
                                       ? QStringLiteral("HTTP ") + QString::number(*outcome.status)
                                       : outcome.errorString;
            completion(std::nullopt, maskApiKey(reason, apiKey));
            return;
        }
        // Only a missing result is a failure; a list that is present but empty is handed on as an
        // answer.
        const std::optional<QStringList> models = parseModelList(outcome.body);
        if (!models) {
            completion(std::nullopt, QStringLiteral("the answer holds no model list"));
            return;
        }
        completion(models, QString());
    });
}

// Looks at the member instead of calling http(), so that cancelling with nothing sent yet does not
// load the network module.
void ProviderClient::cancelRunning() {
    if (transport)
        transport->cancelExchanges();
}

// Each path calls `completion` or hands it to handleProviderResponse(), then returns. Only an
// exchange that was not ended from this side gets past the switch, where its network error and
// status decide whether there is an answer to read.
void ProviderClient::finish(const HttpOutcome& outcome, LLMProvider provider, const QString& apiKey,
                            bool secretText, const ProviderCompletion& completion) {
    switch (outcome.ended) {
    case HttpOutcome::Ended::cancelled:
        completion(ProviderOutcome::failure({appErrorDomain, networkError::operationCanceled,
                                             QStringLiteral("Request cancelled")}));
        return;
    case HttpOutcome::Ended::tooLarge: {
        const QString message = answerTooLargeMessage(outcome.received);
        logLine(QStringLiteral("API Error: ") + message);
        completion(ProviderOutcome::failure({appErrorDomain, answerTooLargeCode, message}));
        return;
    }
    // The transport aborts the reply at the deadline, which Qt reports as a cancelled operation;
    // the timeout code is put in its place so the failure reads as what it was.
    case HttpOutcome::Ended::byDeadline:
        handleProviderResponse(std::nullopt, std::nullopt,
                               TransportFailure{networkError::timeout, outcome.errorString,
                                                TransportFailureKind::timedOut},
                               provider, apiKey, completion);
        return;
    case HttpOutcome::Ended::shutDown:
        handleProviderResponse(std::nullopt, std::nullopt,
                               TransportFailure{outcome.networkError, outcome.errorString,
                                                TransportFailureKind::other},
                               provider, apiKey, completion);
        return;
    case HttpOutcome::Ended::no:
        break;
    }
    const int error = outcome.networkError;
    // Qt reports HTTP error statuses as reply errors too (content, protocol
    // and server classes, 200 and up). Those are answers. Errors of the
    // network and proxy classes are not, even when a status line arrived
    // first: an answer cut off or stalled half-way is a lost connection.
    const bool transportFailed =
        error != networkError::none && error < networkError::firstAnswerError;
    // A 404 carries error 203 and a status, so it goes on as an answer. A closed connection (error
    // 2) fails even with status 200, and an error of 200 or more without a status fails too.
    if (error != networkError::none && (transportFailed || !outcome.status)) {
        handleProviderResponse(
            std::nullopt, std::nullopt,
            TransportFailure{error, outcome.errorString, transportFailureKind(error)}, provider,
            apiKey, completion);
        return;
    }
    handleProviderResponse(outcome.body, outcome.status, std::nullopt, provider, apiKey, completion,
                           secretText);
}
