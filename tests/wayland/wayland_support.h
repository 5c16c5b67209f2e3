#pragma once

// The user's other programs on the test compositor: wl-copy and wl-paste
// (wl-clipboard), and a native Qt window that holds the focus.

#include "fakes/desktop_support.h"

#include <QProcess>
#include <QtTest>

#include <memory>
#include <optional>

namespace wayland_support {

using desktop_support::Finished;
using desktop_support::run;
using desktop_support::uiTimeout;

// wl-paste's view of the clipboard (or, with `primary`, of the selection).
inline std::optional<QByteArray> pasted(bool primary = false) {
    QStringList arguments{"--no-newline"};
    if (primary)
        arguments << "--primary";
    const Finished f = run(QStringLiteral("wl-paste"), arguments);
    if (!f.ok || f.exitCode != 0)
        return std::nullopt;
    return f.out;
}

// wl-copy in the foreground, serving `bytes` until another program takes the
// selection or it is ended with the returned process.
inline std::unique_ptr<QProcess> copied(const QByteArray& bytes, const QString& type = {},
                                        bool primary = false) {
    auto process = std::make_unique<QProcess>();
    QStringList arguments{"--foreground"};
    if (!type.isEmpty())
        arguments << "--type" << type;
    if (primary)
        arguments << "--primary";
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QStringLiteral("wl-copy"), arguments);
    if (!process->waitForStarted(uiTimeout))
        return nullptr;
    process->write(bytes);
    process->closeWriteChannel();
    return process;
}

inline void end(std::unique_ptr<QProcess>& process) {
    if (!process)
        return;
    if (process->state() != QProcess::NotRunning) {
        process->terminate();
        if (!process->waitForFinished(uiTimeout))
            process->kill();
        process->waitForFinished(uiTimeout);
    }
    process.reset();
}

// Started with a line it prints once ready; none when it printed another.
inline std::unique_ptr<QProcess> startHelper(const QString& program, const QString& mode,
                                             const QByteArray& readyLine,
                                             const QProcessEnvironment& environment) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(program, {mode});
    if (!process->waitForStarted(uiTimeout))
        return nullptr;
    if (!QTest::qWaitFor(
            [&] { return process->canReadLine() || process->state() != QProcess::Running; },
            uiTimeout) ||
        process->readLine().trimmed() != readyLine) {
        end(process);
        return nullptr;
    }
    return process;
}

} // namespace wayland_support
