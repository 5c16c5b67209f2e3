#pragma once

#include <QString>

// Texts of the processing run and the clipboard watcher that carry a rule.

namespace nuvrel {

// Log excerpts of user text: the first 30 user-perceived characters, then
// "..." whether or not anything was cut. Line breaks show as "⏎". The key,
// and anything shaped like an OpenAI or Anthropic key, shows as "[API_KEY]":
// people copy their keys to paste them somewhere.
QString userTextExcerpt(const QString& text, const QString& apiKey = {});

// "sk-" and at least twenty key characters, as both services write their
// keys, replaced by "[API_KEY]".
QString maskKeyShapedText(const QString& text);

// "API returned " + the answer's length in user-perceived characters + " characters".
QString answerLengthLine(const QString& answer);

} // namespace nuvrel
