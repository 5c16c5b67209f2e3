// A streamed answer as any server may send it, cut into pieces anywhere.
// The same bytes give the same text however they are cut; the text only
// grows while the stream runs; after the end nothing changes; the outcome
// never carries the key and its description is bounded.

#include "core/answer_stream.h"
#include "fuzz_support.h"

namespace {
const QString key = QStringLiteral("sk-fuzz-KEY-0123456789abcdef");
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLog();
    if (size < 2)
        return 0;
    // First byte: provider; second: the size of the pieces the body comes in.
    const LLMProvider provider = (data[0] & 1) ? LLMProvider::anthropic : LLMProvider::openAI;
    const qsizetype piece = qsizetype(data[1]) + 1;
    const QByteArray body = fuzz::bytes(data + 2, size - 2);

    nuvrel::AnswerStream whole(provider);
    whole.feed(body);
    whole.finish();

    nuvrel::AnswerStream cut(provider);
    QString before;
    for (qsizetype at = 0; at < body.size(); at += piece) {
        const bool wasEnded = cut.ended();
        cut.feed(QByteArrayView(body).sliced(at, std::min(piece, body.size() - at)));
        fuzz::check(cut.text().startsWith(before), "the text only grows", cut.text());
        fuzz::check(!wasEnded || cut.text() == before, "nothing after the end");
        before = cut.text();
    }
    cut.finish();

    fuzz::check(whole.text() == cut.text(), "the same text however cut", cut.text());
    fuzz::check(whole.ended() == cut.ended(), "the same end however cut");
    fuzz::check(whole.error() == cut.error(), "the same error however cut");

    const ProviderOutcome outcome = nuvrel::streamOutcome(cut, key);
    if (outcome.succeeded()) {
        fuzz::check(!outcome.text->contains(key), "an answer never carries the key");
        fuzz::check(!outcome.text->trimmed().isEmpty(), "an answer is never blank");
    } else {
        fuzz::check(!outcome.error.description.contains(key), "description masked");
        fuzz::check(outcome.error.description.size() <= nuvrel::maxDescriptionLength,
                    "description bounded");
    }
    return 0;
}
