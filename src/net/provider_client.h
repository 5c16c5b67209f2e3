#pragma once

#include "core/provider_protocol.h"

#include <QObject>

class QNetworkAccessManager;
class QNetworkReply;

// One exchange per call with the selected service; no state between requests.
class ProviderClient : public QObject {
    Q_OBJECT
public:
    // The program always uses 60 s; tests may pass a shorter transfer timeout.
    explicit ProviderClient(int timeoutMs = 60000, QObject* parent = nullptr);
    // Requests still running end with a cancellation, reported to their completions.
    ~ProviderClient() override;

    // Calls `completion` exactly once: synchronously for failures found before
    // sending, else when the reply finishes.
    void sendToProvider(const QString& text, const ProcessingSettings& settings,
                        ProviderCompletion completion);

    // Fetches the model list of the endpoint in force. `completion` runs once,
    // with the models, or with none and the reason; never when the client is
    // destroyed first.
    using ModelsCompletion =
        std::function<void(const std::optional<QStringList>& models, const QString& error)>;
    void fetchModels(LLMProvider provider, const QString& storedBase, const QString& apiKey,
                     ModelsCompletion completion);

    // Aborts the running exchanges; each ends with a "Request cancelled"
    // failure instead of the timeout an abort would otherwise read as.
    void cancelRunning();

private:
    void finish(QNetworkReply* reply, LLMProvider provider, const QString& apiKey,
                const ProviderCompletion& completion);

    QNetworkAccessManager* network = nullptr;
    int timeoutMs;
    bool shuttingDown = false;
};
