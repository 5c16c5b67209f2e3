#pragma once

#include <QList>
#include <QString>

namespace nuvrel {

// This session's last answers, newest first. Memory only: the list is never
// written anywhere, and it goes with the program.
class RecentAnswers {
public:
    static constexpr int capacity = 10;
    static constexpr int titleLength = 40;

    // The same text again moves to the front instead of standing twice.
    void add(const QString& answer);
    void clear() { answers.clear(); }
    const QList<QString>& items() const { return answers; }
    bool isEmpty() const { return answers.isEmpty(); }

    // An answer's menu title: its first 40 characters on one line, "…" when cut.
    static QString title(const QString& answer);

private:
    QList<QString> answers;
};

} // namespace nuvrel
