#include "core/run_texts.h"

#include "core/log.h"

namespace nuvrel {

QString userTextExcerpt(const QString& text) {
    return graphemePrefix(text, 30) + QStringLiteral("...");
}

QString answerLengthLine(const QString& answer) {
    return QStringLiteral("API returned ") + QString::number(graphemeCount(answer)) +
           QStringLiteral(" characters");
}

} // namespace nuvrel
