#include "core/recent_answers.h"

#include "core/log.h"

namespace nuvrel {

void RecentAnswers::add(const QString& answer) {
    answers.removeAll(answer);
    answers.prepend(answer);
    while (answers.size() > capacity)
        answers.removeLast();
}

QString RecentAnswers::title(const QString& answer) {
    // One line: line breaks and runs of blanks become one space.
    const QString line = answer.simplified();
    const QString prefix = graphemePrefix(line, titleLength);
    return prefix.size() < line.size() ? prefix + QChar(0x2026) : prefix;
}

} // namespace nuvrel
