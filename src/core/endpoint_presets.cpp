/*
 * Keeps one fixed table of named services and hands it out whole or narrowed to a single protocol.
 * The narrowed form walks the whole table, so both share the same entries and order.
 */
#include "core/endpoint_presets.h"

namespace nuvrel {

const QList<EndpointPreset>& endpointPresets() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers that hold on to it.
    static const QList<EndpointPreset> presets{
        {QStringLiteral("OpenAI"), LLMProvider::openAI, QString()},
        {QStringLiteral("Anthropic"), LLMProvider::anthropic, QString()},
        {QStringLiteral("Google Gemini"), LLMProvider::openAI,
         QStringLiteral("https://generativelanguage.googleapis.com/v1beta/openai")},
        {QStringLiteral("OpenRouter"), LLMProvider::openAI,
         QStringLiteral("https://openrouter.ai/api/v1")},
        {QStringLiteral("Groq"), LLMProvider::openAI,
         QStringLiteral("https://api.groq.com/openai/v1")},
        {QStringLiteral("Mistral"), LLMProvider::openAI,
         QStringLiteral("https://api.mistral.ai/v1")},
        {QStringLiteral("DeepSeek"), LLMProvider::openAI,
         QStringLiteral("https://api.deepseek.com")},
        {QStringLiteral("Ollama (this computer)"), LLMProvider::openAI,
         QStringLiteral("http://localhost:11434")},
        {QStringLiteral("LM Studio (this computer)"), LLMProvider::openAI,
         QStringLiteral("http://localhost:1234")},
        {QStringLiteral("llama.cpp server (this computer)"), LLMProvider::openAI,
         QStringLiteral("http://localhost:8080")},
    };
    return presets;
}

// Returns copies in table order: one entry for `anthropic`, the other nine for `openAI`. A
// provider with no entry gets an empty list.
QList<EndpointPreset> endpointPresets(LLMProvider provider) {
    QList<EndpointPreset> offered;
    for (const EndpointPreset& preset : endpointPresets())
        if (preset.provider == provider)
            offered.append(preset);
    return offered;
}

} // namespace nuvrel
