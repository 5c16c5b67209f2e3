// The interpretation of a finished exchange: status and body as any server
// may send them. Exactly one outcome; an answer is never blank and never
// carries the key; an error description is bounded and masked; every log
// line is bounded, on one line where it quotes the body, and masked.

#include "core/provider_protocol.h"
#include "fuzz_support.h"

#include <QStringList>

namespace {
const QString key = QStringLiteral("sk-fuzz-KEY-0123456789abcdef");
const int statuses[] = {200, 201, 204, 299, 400, 401, 403, 404, 429, 500, 502, 503, 504, 418};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLog();
    if (size < 1)
        return 0;
    // First byte: provider, whether a status came, and which one.
    const uint8_t head = data[0];
    const LLMProvider provider = (head & 1) ? LLMProvider::anthropic : LLMProvider::openAI;
    const std::optional<int> status =
        (head & 2) ? std::optional<int>(statuses[(head >> 2) % std::size(statuses)]) : std::nullopt;
    const QByteArray body = fuzz::bytes(data + 1, size - 1);

    QStringList lines;
    nuvrel::setLogSink([&lines](const QString& line) { lines << line; });
    int outcomes = 0;
    std::optional<ProviderOutcome> last;
    nuvrel::handleProviderResponse(body, status, std::nullopt, provider, key,
                                   [&](const ProviderOutcome& o) {
                                       ++outcomes;
                                       last = o;
                                   });
    nuvrel::setLogSink({});

    fuzz::check(outcomes == 1, "exactly one outcome");
    if (last->succeeded()) {
        fuzz::check(!last->text->trimmed().isEmpty(), "an answer is never blank");
        fuzz::check(!last->text->contains(key), "an answer never carries the key", *last->text);
    } else {
        const QString& d = last->error.description;
        fuzz::check(d.size() <= nuvrel::maxDescriptionLength, "description bounded");
        fuzz::check(!d.contains(key), "description masked", d);
    }
    for (const QString& line : std::as_const(lines)) {
        fuzz::check(line.size() <= nuvrel::maxLogLineLength, "log line bounded");
        fuzz::check(!line.contains(key), "log line masked", line);
        if (line.startsWith(QLatin1String("Raw ")) ||
            line.startsWith(QLatin1String("Error response: ")))
            fuzz::check(!line.contains(QLatin1Char('\n')) && !line.contains(QLatin1Char('\r')),
                        "a quoted body stays on one line", line);
    }
    return 0;
}
