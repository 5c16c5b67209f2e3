/*
 * Turns the bytes of a streamed answer into text, releases that text for display with the key
 * masked, and judges the finished stream. Bytes fed in are cut into lines, lines fill the fields
 * of one event, and a blank line dispatches it: its JSON payload then adds to the answer, records
 * a failure or stops the stream. The finish call has to follow the last feed, or an event without
 * its closing blank line is lost. The outcome is read after that.
 */
#include "core/answer_stream.h"

#include "core/log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <utility>

namespace nuvrel {

namespace {

const QString providerDomain = QStringLiteral("LLMProvider");

// The service's words for an error object, as a whole answer's error is read.
QString errorMessage(const QJsonObject& error) {
    // A member that is not a string falls through to the next one, so an empty object ends at the
    // fixed text.
    if (error.value(QLatin1String("message")).isString())
        return error.value(QLatin1String("message")).toString();
    if (error.value(QLatin1String("msg")).isString())
        return error.value(QLatin1String("msg")).toString();
    if (error.value(QLatin1String("type")).isString())
        return QStringLiteral("Error type: ") + error.value(QLatin1String("type")).toString();
    return QStringLiteral("API Error");
}

} // namespace

AnswerStream::AnswerStream(LLMProvider p) : provider(p) {}

void AnswerStream::feed(QByteArrayView bytes) {
    qsizetype start = 0;
    for (qsizetype i = 0; i < bytes.size() && !stopped; ++i) {
        const char c = bytes[i];
        // CR already ended the line, so the LF of a CRLF pair is dropped, even when it opens the
        // next piece. Read as a line of its own, it would be blank and dispatch the event too
        // early.
        if (skipLineFeed) {
            skipLineFeed = false;
            if (c == '\n') {
                start = i + 1;
                continue;
            }
        }
        if (c != '\n' && c != '\r')
            continue;
        // A line that lies whole in this piece is read in place; only one begun in an earlier
        // piece is joined first. Joining bytes, not decoded text, keeps a character cut in two
        // intact.
        if (pending.isEmpty()) {
            line(bytes.sliced(start, i - start));
        } else {
            pending.append(bytes.sliced(start, i - start));
            const QByteArray whole = std::exchange(pending, {});
            line(whole);
        }
        skipLineFeed = c == '\r';
        start = i + 1;
    }
    if (!stopped && start < bytes.size())
        pending.append(bytes.sliced(start));
}

void AnswerStream::finish() {
    if (stopped)
        return;
    if (!pending.isEmpty()) {
        const QByteArray last = std::exchange(pending, {});
        line(last);
    }
    if (!stopped)
        dispatch();
}

void AnswerStream::line(QByteArrayView bytes) {
    if (bytes.isEmpty()) {
        dispatch();
        return;
    }
    if (bytes.front() == ':')
        return; // a comment, often a keep-alive
    // "data: x" gives the field "data" and the value "x". Only one space is removed, and a line
    // without a colon is a field with an empty value.
    const qsizetype colon = bytes.indexOf(':');
    const QByteArrayView field = colon < 0 ? bytes : bytes.first(colon);
    QByteArrayView value = colon < 0 ? QByteArrayView() : bytes.sliced(colon + 1);
    if (value.startsWith(' '))
        value = value.sliced(1);
    if (field == "event") {
        sawField = true;
        eventName = value.toByteArray();
    } else if (field == "data") {
        sawField = true;
        // Several data lines form one payload, joined by line feeds. The flag, not the buffer's
        // size, marks the first, as its value may be empty.
        if (hasData)
            data.append('\n');
        data.append(value);
        hasData = true;
    } else if (field == "id" || field == "retry") {
        sawField = true;
    }
}

void AnswerStream::dispatch() {
    // The name is cleared even when no data came, so it cannot attach to the next event.
    const QByteArray name = std::exchange(eventName, {});
    if (!std::exchange(hasData, false))
        return;
    const QByteArray payload = std::exchange(data, {});
    // This end mark is not JSON, so it must be caught before parsing.
    if (provider != LLMProvider::anthropic && payload.trimmed() == "[DONE]") {
        stopped = true;
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(payload);
    if (!document.isObject())
        return; // not ours to read; a keep-alive or a service's extra
    const QJsonObject object = document.object();
    // Anthropic names the event twice; the payload's type serves when the
    // event line is missing.
    const QString type =
        name.isEmpty() ? object.value(QLatin1String("type")).toString() : QString::fromUtf8(name);
    const QJsonValue error = object.value(QLatin1String("error"));
    if (type == QLatin1String("error") || error.isObject()) {
        failure = QStringLiteral("API Error: ") + errorMessage(error.toObject());
        stopped = true;
        return;
    }
    if (provider == LLMProvider::anthropic) {
        if (type == QLatin1String("message_stop")) {
            stopped = true;
        } else if (type == QLatin1String("content_block_delta")) {
            const QJsonObject delta = object.value(QLatin1String("delta")).toObject();
            if (delta.value(QLatin1String("type")).toString() == QLatin1String("text_delta"))
                answer += delta.value(QLatin1String("text")).toString();
        }
        return;
    }
    const QJsonArray choices = object.value(QLatin1String("choices")).toArray();
    if (choices.isEmpty())
        return;
    const QJsonValue content = choices.first()
                                   .toObject()
                                   .value(QLatin1String("delta"))
                                   .toObject()
                                   .value(QLatin1String("content"));
    // A null or missing content adds nothing.
    if (content.isString())
        answer += content.toString();
}

// With key "abcd", the text "xyzab" yields "xyz" and holds back "ab"; when it has grown to
// "xyzabcd!", the next piece is "[API_KEY]!". The text may only grow between calls, because the
// stored position is an index into it.
QString StreamedText::next(const QString& text, const QString& apiKey, bool final) {
    const qsizetype k = apiKey.size();
    // Held back: the longest end of the text that the key begins with. A
    // key that starts before that end has already come whole.
    qsizetype safe = text.size();
    if (!final)
        for (qsizetype n = std::min(k - 1, text.size() - shown); n > 0; --n)
            if (QStringView(text).last(n) == QStringView(apiKey).first(n)) {
                safe = text.size() - n;
                break;
            }
    QString piece;
    qsizetype at = shown;
    while (at < safe) {
        // An empty key would match everywhere without moving forward, so it is not searched for.
        const qsizetype found = k == 0 ? -1 : text.indexOf(apiKey, at);
        if (found < 0 || found >= safe) {
            piece += QStringView(text).sliced(at, safe - at);
            at = safe;
            break;
        }
        piece += QStringView(text).sliced(at, found - at);
        piece += QStringLiteral("[API_KEY]");
        at = found + k;
    }
    shown = std::max(shown, at);
    return piece;
}

ProviderOutcome streamOutcome(const AnswerStream& stream, const QString& apiKey) {
    // The error comes first, so a partial answer never counts as success. Masking precedes
    // cutting, since a key cut short would no longer match.
    if (const std::optional<QString>& error = stream.error())
        return ProviderOutcome::failure(
            {providerDomain, 400, cutText(maskApiKey(*error, apiKey), maxDescriptionLength)});
    const QString& text = stream.text();
    // As with a whole answer: the key must not reach the clipboard, and
    // nothing must not replace the user's text.
    if (!apiKey.isEmpty() && text.contains(apiKey))
        return ProviderOutcome::failure({providerDomain, 500, keyInAnswerMessage});
    if (QStringView(text).trimmed().isEmpty())
        return ProviderOutcome::failure({providerDomain, 500, emptyAnswerMessage});
    return ProviderOutcome::success(text);
}

} // namespace nuvrel
