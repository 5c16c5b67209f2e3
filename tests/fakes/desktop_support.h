#pragma once

// Driving the real program on the private test desktop from outside, as a
// person would: helper programs (xclip, xdotool, the program itself) run while
// this process keeps serving its own sockets.

#include <QByteArray>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtTest>

#include <memory>
#include <optional>

namespace desktop_support {

// Generous: CI runs the desktop tests on a loaded machine, and sanitizer builds are slow.
constexpr int uiTimeout = 30000;

struct Finished {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    bool ok = false;      // ran and ended within the time
    bool crashed = false; // ran and was ended by a signal within the time
};

// Runs a helper program while this process keeps serving its own sockets;
// killed when it takes longer than `timeoutMs`. With an environment, the
// program gets that one instead of this process's.
inline Finished run(const QString& program, const QStringList& arguments,
                    const QByteArray& input = {}, int timeoutMs = uiTimeout,
                    const std::optional<QProcessEnvironment>& environment = std::nullopt) {
    QProcess process;
    if (environment)
        process.setProcessEnvironment(*environment);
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
    f.crashed = !f.ok;
    return f;
}

// True when `program` ran and ended with status 0 within the time.
inline bool succeeds(const QString& program, const QStringList& arguments,
                     const std::optional<QProcessEnvironment>& environment = std::nullopt,
                     const QByteArray& input = {}) {
    const Finished f = run(program, arguments, input, uiTimeout, environment);
    return f.ok && f.exitCode == 0;
}

inline bool xdotool(const QStringList& arguments) {
    return succeeds(QStringLiteral("xdotool"), arguments);
}

// A remote command (`--quit`, `--process`...) handed to the running program
// by a later start of `binary`.
inline bool remoteCommand(const QString& binary, const QString& word) {
    return succeeds(binary, {word});
}

// The first synthetic key switches the X server's keyboard to the XTEST
// device, which tells every client the keyboard changed; sent before the
// program starts, its shortcut grabs never see that change.
inline bool primeXTestKeyboard() {
    return xdotool({QStringLiteral("key"), QStringLiteral("shift")});
}

// The key in the private desktop's keyring, where the program looks first.
inline bool storeApiKey(const QString& key) {
    return succeeds(QStringLiteral("secret-tool"),
                    {"store", "--label=Nuvrel", "service", "nuvrel", "account", "apiKey"},
                    std::nullopt, key.toUtf8());
}

// Written into the preferences file the program reads on this desktop,
// before it starts; false when the file could not be written.
inline bool writePreferences(const QVariantMap& values) {
    QSettings preferences(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                              QStringLiteral("/nuvrel/nuvrel.conf"),
                          QSettings::IniFormat);
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        preferences.setValue(it.key(), it.value());
    preferences.sync();
    return preferences.status() == QSettings::NoError;
}

// This process's environment with both services' endpoints at `baseUrl`.
inline QProcessEnvironment environmentWithService(const QString& baseUrl) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NUVREL_OPENAI_BASE_URL"), baseUrl);
    environment.insert(QStringLiteral("NUVREL_ANTHROPIC_BASE_URL"), baseUrl);
    return environment;
}

// openbox on the test desktop, once it has named itself on the root window;
// none when it did not start or come up in time.
inline std::unique_ptr<QProcess> startOpenbox(int timeoutMs = uiTimeout) {
    auto windowManager = std::make_unique<QProcess>();
    windowManager->start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    if (!windowManager->waitForStarted(timeoutMs))
        return nullptr;
    if (!QTest::qWaitFor(
            [] {
                return succeeds(
                    QStringLiteral("sh"),
                    {QStringLiteral("-c"), QStringLiteral("xprop -root _NET_SUPPORTING_WM_CHECK | "
                                                          "grep -q 'window id'")});
            },
            timeoutMs))
        return nullptr;
    return windowManager;
}

// Starts the program (a first start) and waits until it listens for the
// commands of later starts, its socket in XDG_RUNTIME_DIR being there, or
// until it has ended. False when it did not start, or did neither in time.
inline bool launchListening(QProcess& program, const QString& binary, int timeoutMs = uiTimeout) {
    program.start(binary, {});
    if (!program.waitForStarted())
        return false;
    const QString socket = qEnvironmentVariable("XDG_RUNTIME_DIR") + "/nuvrel.socket";
    return QTest::qWaitFor(
        [&] { return QFileInfo::exists(socket) || program.state() != QProcess::Running; },
        timeoutMs);
}

// The whole lines `process` has written on its standard output since the
// last call; a line without its newline yet waits in `pending`.
inline QStringList takeLines(QProcess& process, QByteArray& pending) {
    pending += process.readAllStandardOutput();
    QStringList lines;
    qsizetype end;
    while ((end = pending.indexOf('\n')) >= 0) {
        lines << QString::fromUtf8(pending.left(end));
        pending.remove(0, end + 1);
    }
    return lines;
}

inline std::optional<QString> clipboardText() {
    const Finished f = run(QStringLiteral("xclip"), {"-selection", "clipboard", "-o"});
    if (!f.ok || f.exitCode != 0)
        return std::nullopt;
    return QString::fromUtf8(f.out);
}

// xclip in the foreground owning `selection`, serving `bytes` (as the one
// format `type` when given) until another program takes it; none when it
// did not start. The caller ends it.
inline std::unique_ptr<QProcess>
serveElsewhere(const QByteArray& bytes, const QString& type = {},
               const QString& selection = QStringLiteral("clipboard")) {
    auto process = std::make_unique<QProcess>();
    QStringList arguments{QStringLiteral("-selection"), selection, QStringLiteral("-in"),
                          QStringLiteral("-quiet")};
    if (!type.isEmpty())
        arguments << QStringLiteral("-t") << type;
    process->start(QStringLiteral("xclip"), arguments);
    if (!process->waitForStarted(uiTimeout))
        return nullptr;
    process->write(bytes);
    process->closeWriteChannel();
    return process;
}

// What another program pastes from the clipboard (in the one format `type`
// when given), byte for byte, or why nothing came. Read as it comes while the
// event loop turns: this process may be the owner that has to answer, and a
// large transfer fills the pipe.
inline QByteArray pasteElsewhere(const QString& type = {}, int* exitCode = nullptr) {
    QProcess process;
    QStringList arguments{QStringLiteral("-selection"), QStringLiteral("clipboard"),
                          QStringLiteral("-out")};
    if (!type.isEmpty())
        arguments << QStringLiteral("-t") << type;
    process.start(QStringLiteral("xclip"), arguments);
    if (!process.waitForStarted(uiTimeout))
        return "<xclip did not start>";
    QByteArray out;
    if (!QTest::qWaitFor(
            [&] {
                out += process.readAllStandardOutput();
                return process.state() == QProcess::NotRunning;
            },
            uiTimeout))
        return "<xclip hung>";
    out += process.readAllStandardOutput();
    if (exitCode)
        *exitCode = process.exitCode();
    return out;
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

// A sanitizer's report (ASan, LSan, UBSan) in a program's standard error, or
// an empty string when there is none.
inline QString sanitizerReport(const QByteArray& err) {
    for (const char* mark :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "SUMMARY: AddressSanitizer",
          "SUMMARY: UndefinedBehaviorSanitizer", ": runtime error: "})
        if (err.contains(mark))
            return QString::fromUtf8(err);
    return {};
}

// For a program that has been asked to quit: waits for it to end and says
// what went wrong (still running, ended by a signal, a status other than 0,
// a sanitizer's report on its standard error), or an empty string when it
// ended cleanly. `program` must keep its standard error in its own channel.
inline QString endedCleanly(QProcess& program, int timeoutMs = uiTimeout) {
    if (!QTest::qWaitFor([&] { return program.state() == QProcess::NotRunning; }, timeoutMs)) {
        program.kill();
        program.waitForFinished(5000);
        return QStringLiteral("did not end within %1 ms; standard error:\n").arg(timeoutMs) +
               QString::fromUtf8(program.readAllStandardError());
    }
    const QByteArray err = program.readAllStandardError();
    if (program.exitStatus() != QProcess::NormalExit)
        return QStringLiteral("ended by a signal; standard error:\n") + QString::fromUtf8(err);
    if (program.exitCode() != 0)
        return QStringLiteral("ended with status %1; standard error:\n").arg(program.exitCode()) +
               QString::fromUtf8(err);
    const QString report = sanitizerReport(err);
    if (!report.isEmpty())
        return QStringLiteral("a sanitizer reported:\n") + report;
    return {};
}

} // namespace desktop_support
