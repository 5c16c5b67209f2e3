#include "core/run_texts.h"

#include "core/log.h"
#include "core/provider_protocol.h"

#include <QRegularExpression>

namespace nuvrel {

namespace {

// Whether "sk-" stands anywhere. The hyphen is rare in most text and a search
// for one character goes many at a time, so a megabyte is read in a tenth
// of the time a search for the three takes.
bool containsKeyPrefix(QStringView text) {
    for (qsizetype i = text.indexOf(u'-', 2); i >= 0; i = text.indexOf(u'-', i + 1))
        if (text[i - 1] == u'k' && text[i - 2] == u's')
            return true;
    return false;
}

} // namespace

QString maskKeyShapedText(const QString& text) {
    if (!containsKeyPrefix(text))
        return text;
    static const QRegularExpression keyShape(QStringLiteral("sk-[A-Za-z0-9_-]{20,}"));
    QString masked = text;
    masked.replace(keyShape, QStringLiteral("[API_KEY]"));
    return masked;
}

QString userTextExcerpt(const QString& text, const QString& apiKey) {
    // Masked before the cut, so a key that straddles the 30th character
    // leaves no visible beginning behind. Each line break is one character
    // and one mark, so the cut may come first.
    return oneLine(graphemePrefix(maskKeyShapedText(maskApiKey(text, apiKey)), 30)) +
           QStringLiteral("...");
}

QString answerLengthLine(const QString& answer) {
    return QStringLiteral("API returned ") + QString::number(graphemeCount(answer)) +
           QStringLiteral(" characters");
}

} // namespace nuvrel
