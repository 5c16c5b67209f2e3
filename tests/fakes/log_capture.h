#pragma once

// The program's log lines, collected while a capture lives: into its own
// `lines`, or into a list the test keeps. One capture at a time: the log has
// one sink.

#include "core/log.h"

#include <QString>
#include <QStringList>

#include <optional>

class LogCapture {
public:
    LogCapture() : LogCapture(lines) {}
    explicit LogCapture(QStringList& into) {
        nuvrel::setLogSink([&into](const QString& line) { into.append(line); });
    }
    ~LogCapture() { nuvrel::setLogSink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines;
};
