#pragma once

#include "core/provider_protocol.h"

#include <QObject>

#include <functional>
#include <memory>

class HttpTransport;
struct HttpOutcome;

// What bounds one exchange. The program uses these values; tests shorten
// them so that a deadline can be seen without waiting a minute.
struct ProviderLimits {
    // Silence allowed between two pieces of the answer.
    int transferTimeoutMs = 60000;
    // The whole exchange, however the answer trickles in.
    int deadlineMs = 60000;
    // The same for a loopback endpoint: a local model may run on a CPU.
    int loopbackDeadlineMs = 300000;
    // An answer announced or grown beyond this is refused before it is
    // buffered whole.
    qint64 maxAnswerBytes = nuvrel::maxAnswerBytes;
    // A model list: the whole exchange, and its size. A list is a few
    // kilobytes; a service that sends more, or takes longer, is not answering.
    int modelsDeadlineMs = 15000;
    qint64 maxModelListBytes = nuvrel::maxModelListBytes;
};

// One exchange per call with the selected service; no state between requests.
class ProviderClient : public QObject {
    Q_OBJECT
public:
    using Limits = ProviderLimits;
    // Makes the HTTP transport, or says why it cannot.
    using TransportFactory = std::function<std::unique_ptr<HttpTransport>(QString* error)>;

    explicit ProviderClient(Limits limits = {}, QObject* parent = nullptr);
    // Only the transfer timeout differs from the program's limits.
    explicit ProviderClient(int transferTimeoutMs, QObject* parent = nullptr);
    // The program's limits; the transport made by `factory` at the first request.
    explicit ProviderClient(TransportFactory factory, QObject* parent = nullptr);
    // Requests still running end with a cancellation, reported to their completions.
    ~ProviderClient() override;

    // Calls `completion` exactly once: synchronously for failures found before
    // sending, else when the reply finishes.
    void sendToProvider(const QString& text, const ProcessingSettings& settings,
                        ProviderCompletion completion);

    // The same exchange asking for the answer as a stream ("stream": true):
    // `grown` receives each piece of text as it arrives, the key masked, in
    // order; their sum is the answer so far. A service that answers with one
    // body instead, or with an error status, is read as sendToProvider
    // reads it. `completion` then runs once, as for sendToProvider.
    using StreamGrowth = std::function<void(const QString& piece)>;
    void streamFromProvider(const QString& text, const ProcessingSettings& settings,
                            StreamGrowth grown, ProviderCompletion completion);

    // Opens the connection a request to the endpoint in force will use, so
    // that the handshakes are done while the run gets ready to send.
    void connectAhead(LLMProvider provider, const QString& storedBase);

    // Fetches the model list of the endpoint in force. `completion` runs once,
    // with the models, or with none and the reason (also when the list is
    // too slow or too large); never when the client is destroyed first.
    using ModelsCompletion =
        std::function<void(const std::optional<QStringList>& models, const QString& error)>;
    void fetchModels(LLMProvider provider, const QString& storedBase, const QString& apiKey,
                     ModelsCompletion completion);

    // Aborts the running exchanges; each ends with a "Request cancelled"
    // failure instead of the timeout an abort would otherwise read as.
    void cancelRunning();

    // The deadline of an exchange with this endpoint.
    int deadlineFor(const QUrl& endpoint) const;

private:
    void send(const QString& text, const ProcessingSettings& settings, StreamGrowth grown,
              ProviderCompletion completion);
    void finish(const HttpOutcome& outcome, LLMProvider provider, const QString& apiKey,
                bool secretText, const ProviderCompletion& completion);
    // Null, with the reason in transportError, when it cannot be made.
    HttpTransport* http();

    TransportFactory factory;
    std::unique_ptr<HttpTransport> transport; // made with the first request
    QString transportError;
    Limits limits;
    bool shuttingDown = false;
};
