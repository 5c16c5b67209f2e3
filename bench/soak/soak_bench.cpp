// Soak benchmark driver: runs the real program back to back against the mock
// language-model server, and reads its resident memory before and after,
// each time right after the program's heap was trimmed (malloc_trim(0),
// called from outside by gdb), so memory glibc merely keeps for later is not
// counted as growth.
//
// Runs inside scripts/test-desktop.sh (see run.sh). Environment: NUVREL (the
// binary), SMALL_RUNS (1000), LARGE_RUNS (100), WARMUP (20).

#include "mock_llm_server.h"

#include "bench_support.h"

#include <QClipboard>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QProcess>
#include <QTextStream>
#include <QTimer>

#include <functional>

namespace {

using bench::textOfSize;
using bench::waitFor;

QTextStream out(stdout);

// The socket and the clipboard announce nothing: looked at every 50 ms.
constexpr int pollMs = 50;

// Trims the program's heap from outside, then reads its resident set (kB).
qint64 trimmedRssKb(qint64 pid) {
    QProcess gdb;
    gdb.start(QStringLiteral("gdb"),
              {QStringLiteral("-p"), QString::number(pid), QStringLiteral("-batch"),
               QStringLiteral("-nx"), QStringLiteral("-ex"),
               QStringLiteral("call (int) malloc_trim(0)"), QStringLiteral("-ex"),
               QStringLiteral("call (void) malloc_stats()")});
    // gdb prints "$1 = 1" (memory went back to the system) or "$1 = 0".
    if (!gdb.waitForFinished(60000) || !gdb.readAllStandardOutput().contains("$1 = "))
        return -1;
    if (qEnvironmentVariableIsSet("SOAK_SMAPS")) {
        static int reading = 0;
        QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
        QFile copy(qEnvironmentVariable("SOAK_SMAPS") + QStringLiteral(".%1").arg(++reading));
        if (smaps.open(QIODevice::ReadOnly) && copy.open(QIODevice::WriteOnly))
            copy.write(smaps.readAll());
    }
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QString nuvrel = qEnvironmentVariable("NUVREL");
    auto count = [](const char* name, int fallback) {
        return qEnvironmentVariableIsSet(name) ? qEnvironmentVariableIntValue(name) : fallback;
    };
    const int smallRuns = count("SMALL_RUNS", 1000);
    const int largeRuns = count("LARGE_RUNS", 100);
    const int warmup = count("WARMUP", 20);

    MockLlmServer server;
    if (!server.listen()) {
        out << "the mock server cannot listen\n";
        return 1;
    }

    // Quiet: the soak measures the run, not the notification server.
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/nuvrel");
    QDir().mkpath(config);
    {
        QFile file(config + QStringLiteral("/nuvrel.conf"));
        if (!file.open(QIODevice::WriteOnly)) {
            out << "cannot write the preferences file\n";
            return 1;
        }
        file.write("[General]\nplayNotificationSounds=false\nshowNotifications=false\n");
    }

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NUVREL_OPENAI_BASE_URL"), server.baseUrl());
    environment.insert(QStringLiteral("NUVREL_API_KEY"), QStringLiteral("sk-bench-not-a-real-key"));
    program.setProcessEnvironment(environment);
    program.setStandardOutputFile(QProcess::nullDevice());
    program.setStandardErrorFile(qEnvironmentVariableIsSet("SOAK_STDERR")
                                     ? qEnvironmentVariable("SOAK_STDERR")
                                     : QProcess::nullDevice());
    program.start(nuvrel, {});
    const QString socketPath =
        qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/nuvrel.socket");
    // Up once its remote command socket answers. (Not a second instance run
    // to completion: QProcess::execute has been seen to miss that child's
    // exit and wait forever.)
    const bool up = program.waitForStarted() && waitFor(
                                                    [&] {
                                                        QLocalSocket probe;
                                                        probe.connectToServer(socketPath);
                                                        return probe.waitForConnected(1000);
                                                    },
                                                    30000, pollMs);
    if (!up) {
        out << "Nuvrel did not come up\n";
        return 1;
    }
    const qint64 pid = program.processId();
    QClipboard* clipboard = QGuiApplication::clipboard();

    int failures = 0;
    auto runs = [&](int n, qsizetype bytes) {
        const QString answer = textOfSize(QStringLiteral("answer"), bytes);
        server.setAnswerText(answer);
        for (int i = 0; i < n; ++i) {
            clipboard->setText(textOfSize(QStringLiteral("text %1").arg(i), bytes));
            QLocalSocket socket;
            socket.connectToServer(socketPath);
            if (!socket.waitForConnected(5000)) {
                out << "no remote command socket\n";
                ++failures;
                return;
            }
            socket.write("process\n");
            socket.flush();
            socket.waitForReadyRead(5000);
            if (!waitFor([&] { return clipboard->text() == answer; }, 30000, pollMs))
                ++failures;
            // Forget recorded requests: the driver must not grow either.
            server.reset();
            server.setAnswerText(answer);
        }
    };

    QElapsedTimer clock;
    runs(warmup, 1024);
    const qint64 before = trimmedRssKb(pid);
    clock.start();
    runs(smallRuns, 1024);
    const qint64 smallMs = clock.restart();
    const qint64 afterSmall = trimmedRssKb(pid);
    clock.restart();
    runs(largeRuns, 1024 * 1024);
    const qint64 largeMs = clock.elapsed();
    // The program owns the clipboard and holds what it put there: one more
    // small run, so a 1 MB answer still held is not counted as growth.
    runs(1, 1024);
    const qint64 afterLarge = trimmedRssKb(pid);

    auto mib = [](qint64 kb) { return QString::number(double(kb) / 1024.0, 'f', 2); };
    out << "runs: " << warmup << " warm-up, " << smallRuns << " x 1 KB in " << smallMs << " ms, "
        << largeRuns << " x 1 MB in " << largeMs << " ms; failed runs: " << failures << "\n";
    out << "RSS after malloc_trim(0): before " << mib(before) << " MiB, after 1 KB runs "
        << mib(afterSmall) << " MiB, after 1 MB runs " << mib(afterLarge) << " MiB\n";
    out << "growth: " << mib(afterLarge - before) << " MiB (goal: under 2 MiB)\n";
    out.flush();

    QProcess::execute(nuvrel, {QStringLiteral("--quit")});
    program.waitForFinished(10000);
    return failures == 0 && before > 0 && afterLarge > 0 ? 0 : 1;
}
