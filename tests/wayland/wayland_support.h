#pragma once

// The user's other programs on the test compositor: wl-copy and wl-paste
// (wl-clipboard), and a native Qt window that holds the focus.

#include "fakes/desktop_support.h"
#include "mock_llm_server.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <memory>
#include <optional>

namespace wayland_support {

using desktop_support::environmentWithService;
using desktop_support::Finished;
using desktop_support::launchListening;
using desktop_support::remoteCommand;
using desktop_support::run;
using desktop_support::takeLines;
using desktop_support::uiTimeout;

// The one user message of the mock server's request `index`: the
// instruction, then the text.
inline QString sentText(const MockLlmServer& mock, int index) {
    const QJsonObject body = QJsonDocument::fromJson(mock.requests()[index].body).object();
    return body.value("messages").toArray()[0].toObject().value("content").toString();
}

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

// The user copies `text` in the focused Wayland window's stead: wl-copy, in
// `owner`, serves it, and wl-paste reads it back before this returns.
inline void copyText(std::unique_ptr<QProcess>& owner, const QString& text) {
    end(owner);
    owner = copied(text.toUtf8(), "text/plain;charset=utf-8");
    QVERIFY(owner);
    QTRY_COMPARE_WITH_TIMEOUT(pasted(), std::optional<QByteArray>(text.toUtf8()), uiTimeout);
}

// For a program that has been told to quit: ended the hard way when it does
// not end in time, so nothing of it outlives the test.
inline void waitOrKill(QProcess& program) {
    if (!program.waitForFinished(uiTimeout))
        program.kill();
    program.waitForFinished(uiTimeout);
}

// Started with a line it prints once ready; none when it printed another.
inline std::unique_ptr<QProcess> startHelper(const QString& program, const QString& mode,
                                             const QByteArray& readyLine,
                                             const QProcessEnvironment& environment,
                                             const QStringList& arguments = {}) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(program, QStringList{mode} + arguments);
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

// wl-paste's bytes for one type.
inline std::optional<QByteArray> pastedType(const QString& type) {
    const Finished f = run(QStringLiteral("wl-paste"), {"--no-newline", "--type", type});
    if (!f.ok || f.exitCode != 0)
        return std::nullopt;
    return f.out;
}

// A copy in several formats at once, as a Qt program or a password manager
// makes one (wl-copy offers one type only): the helper serves each format
// until it is ended. `formats` are type and bytes, in order of offer.
inline std::unique_ptr<QProcess> copiedFormats(const QList<std::pair<QString, QByteArray>>& formats,
                                               const QString& folder) {
    QStringList arguments;
    int i = 0;
    for (const auto& [type, bytes] : formats) {
        const QString path = QStringLiteral("%1/format-%2").arg(folder).arg(i++);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return nullptr;
        arguments << type << path;
    }
    return startHelper(QStringLiteral(WAYLAND_CLIENT_HELPER), QStringLiteral("formats"), "owner",
                       QProcessEnvironment::systemEnvironment(), arguments);
}

} // namespace wayland_support
