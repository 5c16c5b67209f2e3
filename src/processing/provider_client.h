#pragma once

#include "core/types.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

// The settings one request needs, taken together when the run starts.
struct ProcessingSettings {
    QList<Prompt> prompts;
    QString selectedPromptId;
    QString lastUsedPrompt;
    QString selectedLanguageRaw;
    QString selectedProviderRaw;
    QString apiKey;
    QString customModel;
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

QMap<QString, QString> buildRequestHeaders(const QString& apiKey, LLMProvider provider);
QJsonObject buildRequestBody(const QString& instruction, const QString& text,
                             const std::optional<QString>& customModel, LLMProvider provider);
QString resolveModel(const QString& model, LLMProvider provider);
void logRequestHeaders(const QMap<QString, QString>& headers, const QString& apiKey);
// For a body that arrived with a 2xx status (or without a status).
ProviderOutcome extractAnswerText(const QByteArray& body, LLMProvider provider,
                                  const QString& apiKey = {});

} // namespace nuvrel

// One exchange per call with the selected service; no state between requests.
class ProviderClient : public QObject {
    Q_OBJECT
public:
    // The program always uses 60 s; tests may pass a shorter transfer timeout.
    explicit ProviderClient(int timeoutMs = 60000, QObject* parent = nullptr);
    ~ProviderClient() override;

    // Calls `completion` exactly once: synchronously for failures found before
    // sending, else when the reply finishes.
    void sendToProvider(const QString& text, const ProcessingSettings& settings,
                        ProviderCompletion completion);

private:
    QNetworkAccessManager* network;
    int timeoutMs;
};
