#pragma once

#include <QString>

// Texts of the processing run and the clipboard watcher that carry a rule.

namespace nuvrel {

// Log excerpts of user text: the first 30 user-perceived characters, then
// "..." whether or not anything was cut.
QString userTextExcerpt(const QString& text);

// "API returned " + the answer's length in user-perceived characters + " characters".
QString answerLengthLine(const QString& answer);

} // namespace nuvrel
