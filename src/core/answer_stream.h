#pragma once

#include "core/provider_protocol.h"
#include "core/types.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace nuvrel {

// A streamed answer ("stream": true) as server-sent events, from either
// service, taken piece by piece as the bytes arrive. A line may be cut
// anywhere, even inside a character or between CR and LF; comments, unknown
// events and keep-alives add nothing. OpenAI sends `data:` lines with
// choices[0].delta.content and ends with [DONE]; Anthropic sends
// content_block_delta / text_delta events, message_stop at the end, and an
// error event when it fails half-way.
class AnswerStream {
public:
    explicit AnswerStream(LLMProvider provider);

    // Reads the next piece. Once the stream has ended, the rest is ignored.
    void feed(QByteArrayView bytes);
    // The body is complete: a last event without its blank line still counts.
    void finish();

    // The answer so far, unmasked: whoever shows it masks the key, which may
    // arrive split across two events.
    const QString& text() const { return answer; }
    // [DONE], message_stop or an error event came.
    bool ended() const { return stopped; }
    // An error event: "API Error: " and the service's message, as for an
    // error object in a whole answer (the key not yet masked).
    const std::optional<QString>& error() const { return failure; }
    // Whether any event field was read: a body without one is no stream.
    bool sawEvents() const { return sawField; }

private:
    void line(QByteArrayView bytes);
    void dispatch();

    LLMProvider provider;
    QByteArray pending;        // an unfinished line
    bool skipLineFeed = false; // the last piece ended in CR
    QByteArray eventName;
    QByteArray data;
    bool hasData = false;
    bool sawField = false;
    bool stopped = false;
    QString answer;
    std::optional<QString> failure;
};

// What of a growing answer may be shown yet, with the key masked: the text
// is handed out in pieces, each once, and an end that could be the key's
// beginning is held back until the next piece tells. Each call looks at the
// new part only, so a long answer is not scanned again with every piece.
class StreamedText {
public:
    // The next piece of `text` (the whole answer so far) to show; with
    // `final`, all the rest.
    QString next(const QString& text, const QString& apiKey, bool final);

private:
    qsizetype shown = 0; // characters of the answer handed out
};

// The outcome of a stream that has finished, held to the rules of a whole
// answer: an error event is a failure, the key in the answer and a blank
// answer are refused, descriptions are masked and bounded.
ProviderOutcome streamOutcome(const AnswerStream& stream, const QString& apiKey);

} // namespace nuvrel
