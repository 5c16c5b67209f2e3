#pragma once

// Driving the real program on the private test desktop from outside, as a
// person would: helper programs (xclip, xdotool, the program itself) run while
// this process keeps serving its own sockets.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtTest>

#include <optional>

namespace desktop_support {

// Generous: CI runs the desktop tests on a loaded machine, and sanitizer builds are slow.
constexpr int uiTimeout = 30000;

struct Finished {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    bool ok = false; // ran and ended within the time
};

// Runs a helper program while this process keeps serving its own sockets.
inline Finished run(const QString& program, const QStringList& arguments,
                    const QByteArray& input = {}, int timeoutMs = uiTimeout) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(timeoutMs))
        return {};
    if (!input.isNull())
        process.write(input);
    process.closeWriteChannel();
    const bool ended =
        QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
    if (!ended) {
        process.kill();
        process.waitForFinished(1000);
        qWarning("%s %s did not end: %s", qPrintable(program), qPrintable(arguments.join(' ')),
                 process.readAllStandardError().constData());
        return {};
    }
    Finished f;
    f.err = process.readAllStandardError();
    f.exitCode = process.exitCode();
    f.out = process.readAllStandardOutput();
    f.ok = process.exitStatus() == QProcess::NormalExit;
    return f;
}

inline std::optional<QString> clipboardText() {
    const Finished f = run(QStringLiteral("xclip"), {"-selection", "clipboard", "-o"});
    if (!f.ok || f.exitCode != 0)
        return std::nullopt;
    return QString::fromUtf8(f.out);
}

// xclip keeps serving the text from a child of its own until another program
// takes the clipboard; its output goes nowhere so nothing waits for it.
inline bool copy(const QString& text) {
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-i"});
    if (!process.waitForStarted(uiTimeout))
        return false;
    process.write(text.toUtf8());
    process.closeWriteChannel();
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, uiTimeout))
        return false;
    return QTest::qWaitFor([&] { return clipboardText() == text; }, uiTimeout);
}

} // namespace desktop_support
