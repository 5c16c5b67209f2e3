// Drives a running Nuvrel the way a user does and times its own share of a
// processing run:
//   in:  trigger (remote command written to the instance's socket, or the
//        shortcut's key release sent with XTEST) -> first request byte at the
//        server below;
//   out: last answer byte handed to the kernel -> the answer readable from the
//        clipboard by this process (a second process, as a paste would be).
// The floor for both is clipboard_floor.cpp, a bare Qt program that reads the
// clipboard, sends it to the same server and writes the answer back, measured
// the same way in the same interleaved rounds. curl posting the same body is
// shown for comparison. Also: CPU time (nanoseconds on a CPU, every thread)
// and wake-ups (context switches, every thread) of the idle program over IDLE
// seconds, auto mode off and on, beside the floor's over the same seconds.
// Each goal is printed beside its figure, with the bound that decided, "ok"
// or "over". The key comes from the keyring, stored with secret-tool as a
// user stores it, so a run pays the keyring exchanges a user's run pays.
//
// Runs inside scripts/test-desktop.sh (see run.sh). Environment: NUVREL (the
// binary), CLIPBOARD_FLOOR (the floor program), RUNS (counted rounds per text
// size, default 15), IDLE (seconds, default 60), QUIET=1 (sounds and
// notifications off), QUIET=sounds or QUIET=notifications (that one off).

#include "bench_support.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <unistd.h>

namespace {

using bench::textOfSize;
using bench::waitFor;

QTextStream out(stdout);
// CLOCK_MONOTONIC, the clock a build with -DNUVREL_TRACE=ON stamps its steps with.
qint64 nowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Answers every POST at once with the current answer; notes when the first
// request byte arrived and when the last answer byte left.
class TimingServer : public QObject {
public:
    QByteArray answerBody;
    qint64 firstByteNs = -1;
    qint64 lastByteNs = -1;
    int requests = 0;

    TimingServer() {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection())
                serve(socket);
        });
    }
    QString baseUrl() const {
        return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
    }
    void resetMarks() { firstByteNs = lastByteNs = -1; }

private:
    QTcpServer server;

    void serve(QTcpSocket* socket) {
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            if (buffer->isEmpty() && firstByteNs < 0)
                firstByteNs = nowNs();
            *buffer += socket->readAll();
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            qsizetype length = 0;
            for (const QByteArray& line : buffer->left(end).split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            if (buffer->size() < end + 4 + length)
                return;
            buffer->clear();
            ++requests;
            QByteArray response =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                QByteArray::number(answerBody.size()) + "\r\nConnection: close\r\n\r\n" +
                answerBody;
            connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
                if (socket->bytesToWrite() == 0 && lastByteNs < 0)
                    lastByteNs = nowNs();
            });
            socket->write(response);
            socket->flush();
            if (socket->bytesToWrite() == 0 && lastByteNs < 0)
                lastByteNs = nowNs();
            socket->disconnectFromHost();
        });
    }
};

QByteArray openAIAnswer(const QString& text) {
    const QJsonObject message{{"role", "assistant"}, {"content", text}};
    return QJsonDocument(QJsonObject{{"choices", QJsonArray{QJsonObject{{"message", message}}}}})
        .toJson(QJsonDocument::Compact);
}

double medianMs(QList<qint64> ns) {
    if (ns.isEmpty())
        return -1;
    std::sort(ns.begin(), ns.end());
    const qsizetype n = ns.size();
    const double m = n % 2 ? double(ns[n / 2]) : (double(ns[n / 2 - 1]) + double(ns[n / 2])) / 2;
    return m / 1e6;
}

double percentileMs(QList<qint64> ns, double p) {
    if (ns.isEmpty())
        return -1;
    std::sort(ns.begin(), ns.end());
    const qsizetype i = std::min<qsizetype>(ns.size() - 1, qsizetype(p * double(ns.size())));
    return double(ns[i]) / 1e6;
}

class Keyboard {
public:
    Keyboard() {
        connection = xcb_connect(nullptr, nullptr);
        const xcb_setup_t* setup = xcb_get_setup(connection);
        root = xcb_setup_roots_iterator(setup).data->root;
        minKeycode = setup->min_keycode;
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto reply = xcb_get_keyboard_mapping_reply(
            connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, count), nullptr);
        if (reply) {
            perCode = reply->keysyms_per_keycode;
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
            map.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
            free(reply);
        }
    }
    ~Keyboard() { xcb_disconnect(connection); }
    xcb_keycode_t code(xcb_keysym_t sym) const {
        for (size_t i = 0; i < map.size(); ++i)
            if (map[i] == sym)
                return xcb_keycode_t(minKeycode + i / perCode);
        return 0;
    }
    void send(uint8_t type, xcb_keycode_t key) {
        xcb_test_fake_input(connection, type, key, XCB_CURRENT_TIME, root, 0, 0, 0);
    }
    void flush() {
        // A round trip, so the events are with the server when this returns.
        free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }

private:
    xcb_connection_t* connection;
    xcb_window_t root = 0;
    int minKeycode = 8;
    int perCode = 1;
    std::vector<xcb_keysym_t> map;
};

// What every thread of a process has used so far: nanoseconds on a CPU
// (schedstat) and context switches, voluntary and not (each a wake-up or a
// preemption). Threads that have ended are not counted, so a window is read
// from threads that live through it.
struct ThreadUse {
    qint64 cpuNs = 0;
    qint64 switches = 0;
};
ThreadUse threadUse(qint64 pid) {
    ThreadUse use;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile schedstat(tasks.filePath(task) + QStringLiteral("/schedstat"));
        if (schedstat.open(QIODevice::ReadOnly))
            use.cpuNs += schedstat.readAll().split(' ').value(0).toLongLong();
        QFile status(tasks.filePath(task) + QStringLiteral("/status"));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("voluntary_ctxt_switches:") ||
                line.startsWith("nonvoluntary_ctxt_switches:"))
                use.switches += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
    }
    return use;
}

// Streams the test desktop's sound server was sent for `event` (its log
// lists each new stream's properties); -1 without that log.
int soundStreams(const QString& event) {
    QFile log(qEnvironmentVariable("NUVREL_TEST_TMP") + QStringLiteral("/pulse.log"));
    if (!log.open(QIODevice::ReadOnly))
        return -1;
    return int(log.readAll().count("     event.id = \"" + event.toUtf8() + "\"\n"));
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QString nuvrel = qEnvironmentVariable("NUVREL");
    const int runs =
        qEnvironmentVariableIntValue("RUNS") > 0 ? qEnvironmentVariableIntValue("RUNS") : 15;
    const int idleSeconds =
        qEnvironmentVariableIsSet("IDLE") ? qEnvironmentVariableIntValue("IDLE") : 60;
    const int warmup = 3;

    TimingServer server;
    const QString apiKey = QStringLiteral("sk-bench-not-a-real-key");

    // A shortcut for "processText"; sounds and notifications as a user has them.
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/nuvrel");
    QDir().mkpath(config);
    {
        QFile file(config + QStringLiteral("/nuvrel.conf"));
        if (!file.open(QIODevice::WriteOnly)) {
            out << "cannot write the preferences file\n";
            return 1;
        }
        // QUIET=1: without sounds and notifications, to see what they cost;
        // QUIET=sounds or QUIET=notifications: without that one only.
        const QString quiet = qEnvironmentVariable("QUIET");
        file.write("[General]\n");
        if (quiet == QLatin1String("1") || quiet == QLatin1String("sounds"))
            file.write("playNotificationSounds=false\n");
        if (quiet == QLatin1String("1") || quiet == QLatin1String("notifications"))
            file.write("showNotifications=false\n");
        file.write("\n");
        file.write("[shortcuts]\nprocessText=Ctrl+Alt+P\n");
    }

    // The key where a user keeps it: in the keyring.
    {
        QProcess store;
        store.start(QStringLiteral("secret-tool"),
                    {"store", "--label=Nuvrel", "service", "nuvrel", "account", "apiKey"});
        store.write(apiKey.toUtf8());
        store.closeWriteChannel();
        if (!store.waitForFinished(30000) || store.exitCode() != 0) {
            out << "cannot store the key with secret-tool\n";
            return 1;
        }
    }

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NUVREL_OPENAI_BASE_URL"), server.baseUrl());
    environment.remove(QStringLiteral("NUVREL_API_KEY"));
    program.setProcessEnvironment(environment);
    // The log line of the run's start splits "in" into the trigger's way to
    // the run (reading the clipboard included) and the run's way to the wire.
    qint64 runStartNs = -1;
    QByteArray pending;
    QObject::connect(&program, &QProcess::readyReadStandardOutput, [&] {
        pending += program.readAllStandardOutput();
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            if (pending.startsWith("Processing with ") && runStartNs < 0)
                runStartNs = nowNs();
            pending.remove(0, end + 1);
        }
    });
    // A build with -DNUVREL_TRACE=ON stamps each step of a run here.
    std::map<QByteArray, qint64> traced;
    QByteArray pendingErr;
    QObject::connect(&program, &QProcess::readyReadStandardError, [&] {
        pendingErr += program.readAllStandardError();
        qsizetype end;
        while ((end = pendingErr.indexOf('\n')) >= 0) {
            const QList<QByteArray> fields = pendingErr.left(end).split(' ');
            if (fields.size() == 3 && fields[0] == "TRACE" && !traced.count(fields[1]))
                traced[fields[1]] = fields[2].toLongLong();
            pendingErr.remove(0, end + 1);
        }
    });
    program.start(nuvrel, {});
    if (!program.waitForStarted()) {
        out << "cannot start " << nuvrel << "\n";
        return 1;
    }
    // A plain second start is answered once the first has launched. It waits
    // for the first one's socket: on a loaded machine a later start could
    // otherwise claim the instance first.
    const QString socketPath =
        qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/nuvrel.socket");
    for (QDeadlineTimer deadline(20000); !deadline.hasExpired() && !QFile::exists(socketPath) &&
                                         program.state() != QProcess::NotRunning;)
        QTest::qWait(20);
    if (!QFile::exists(socketPath) || program.state() == QProcess::NotRunning) {
        out << "Nuvrel did not start\n";
        return 1;
    }
    if (QProcess::execute(nuvrel, {}) != 0) {
        out << "Nuvrel did not come up\n";
        return 1;
    }

    Keyboard keyboard;
    const xcb_keycode_t ctrl = keyboard.code(0xffe3), alt = keyboard.code(0xffe9),
                        p = keyboard.code('p');
    QClipboard* clipboard = QGuiApplication::clipboard();

    // The clipboard floor: a bare Qt program doing the same read, send,
    // receive and write, started once like Nuvrel and driven through a pipe.
    QProcess floorProgram;
    floorProgram.setStandardErrorFile(QProcess::nullDevice());
    floorProgram.start(qEnvironmentVariable("CLIPBOARD_FLOOR"),
                       {QString::number(server.baseUrl().section(QLatin1Char(':'), -1).toInt())});
    if (!floorProgram.waitForStarted() ||
        !waitFor([&] { return floorProgram.canReadLine(); }, 20000)) {
        out << "cannot start the clipboard floor program\n";
        return 1;
    }
    floorProgram.readAll();

    enum class Trigger { floor, remote, shortcut };
    const auto triggerName = [](Trigger t) {
        switch (t) {
        case Trigger::floor:
            return QStringLiteral("clipboard floor");
        case Trigger::remote:
            return QStringLiteral("remote command");
        case Trigger::shortcut:
            return QStringLiteral("shortcut");
        }
        return QString();
    };
    struct Sample {
        qint64 in = -1, toRun = -1, out = -1;
        std::map<QByteArray, qint64> steps; // traced steps, ns after the trigger
    };
    // One exchange; none when it did not complete.
    const auto runOnce = [&](Trigger trigger, qsizetype bytes,
                             const QString& tag) -> std::optional<Sample> {
        const QString text = textOfSize(QStringLiteral("text ") + tag, bytes);
        const QString answer = textOfSize(QStringLiteral("answer ") + tag, bytes);
        server.answerBody = trigger == Trigger::floor ? answer.toUtf8() : openAIAnswer(answer);
        clipboard->setText(text);
        server.resetMarks();
        runStartNs = -1;
        traced.clear();
        // Let the program finish the previous run's feedback first.
        QTest::qWait(150);

        qint64 t0 = 0;
        QLocalSocket socket;
        switch (trigger) {
        case Trigger::floor:
            t0 = nowNs();
            floorProgram.write("go\n");
            floorProgram.waitForBytesWritten(1000);
            break;
        case Trigger::remote:
            socket.connectToServer(socketPath);
            if (!socket.waitForConnected(5000)) {
                out << "no remote command socket at " << socketPath << "\n";
                return std::nullopt;
            }
            t0 = nowNs();
            socket.write("process\n");
            socket.flush();
            break;
        case Trigger::shortcut:
            keyboard.send(XCB_KEY_PRESS, ctrl);
            keyboard.send(XCB_KEY_PRESS, alt);
            keyboard.send(XCB_KEY_PRESS, p);
            keyboard.flush();
            t0 = nowNs();
            keyboard.send(XCB_KEY_RELEASE, p);
            keyboard.flush();
            keyboard.send(XCB_KEY_RELEASE, alt);
            keyboard.send(XCB_KEY_RELEASE, ctrl);
            keyboard.flush();
            break;
        }
        qint64 t3 = -1;
        QMetaObject::Connection watch = QObject::connect(clipboard, &QClipboard::dataChanged, [&] {
            if (t3 < 0 && clipboard->text() == answer)
                t3 = nowNs();
        });
        const bool arrived = waitFor([&] { return t3 >= 0; }, 20000);
        QObject::disconnect(watch);
        if (!arrived || server.firstByteNs < 0 || server.lastByteNs < 0) {
            out << "run " << tag << " (" << triggerName(trigger) << ") did not complete\n";
            return std::nullopt;
        }
        Sample sample;
        // Stamps come through a pipe: take what this run wrote.
        program.waitForReadyRead(0);
        QCoreApplication::processEvents();
        for (const auto& [step, ns] : traced)
            sample.steps[step] = ns - t0;
        sample.steps["request-first-byte"] = server.firstByteNs - t0;
        sample.steps["answer-last-byte"] = server.lastByteNs - t0;
        sample.in = server.firstByteNs - t0;
        if (runStartNs > 0)
            sample.toRun = runStartNs - t0;
        sample.out = t3 - server.lastByteNs;
        return sample;
    };

    struct Case {
        Trigger trigger;
        qsizetype bytes;
        QList<qint64> in, toRun, out, curl;
        std::map<QByteArray, QList<qint64>> steps;
    };
    QList<Case> cases;
    const QList<qsizetype> sizes{1024, 1024 * 1024};
    const QList<Trigger> triggers{Trigger::floor, Trigger::remote, Trigger::shortcut};
    for (qsizetype bytes : sizes)
        for (Trigger trigger : triggers)
            cases.append({trigger, bytes, {}, {}, {}, {}, {}});
    const auto caseOf = [&](Trigger trigger, qsizetype bytes) -> Case& {
        for (Case& c : cases)
            if (c.trigger == trigger && c.bytes == bytes)
                return c;
        return cases.first();
    };

    // Rounds go floor, Nuvrel by remote command, Nuvrel by shortcut, floor,
    // ...: a change in the machine's load falls on all of them alike.
    for (qsizetype bytes : sizes) {
        for (int run = 0; run < warmup + runs; ++run) {
            for (Trigger trigger : triggers) {
                const QString tag = QStringLiteral("%1-%2-%3")
                                        .arg(triggerName(trigger).left(1))
                                        .arg(bytes)
                                        .arg(run);
                const std::optional<Sample> sample = runOnce(trigger, bytes, tag);
                if (!sample)
                    return 1;
                if (run < warmup)
                    continue;
                Case& c = caseOf(trigger, bytes);
                c.in << sample->in;
                if (sample->toRun >= 0)
                    c.toRun << sample->toRun;
                c.out << sample->out;
                if (sample->steps.size() > 2)
                    for (const auto& [step, ns] : sample->steps)
                        c.steps[step] << ns;
            }
        }

        // For comparison: curl posting the same body to the same server,
        // process start included.
        const QString bodyPath =
            qEnvironmentVariable("NUVREL_TEST_TMP") + QStringLiteral("/body.json");
        {
            QFile body(bodyPath);
            body.open(QIODevice::WriteOnly);
            const QJsonObject message{{"role", "user"}, {"content", textOfSize("floor", bytes)}};
            body.write(QJsonDocument(QJsonObject{{"model", "gpt-4o"},
                                                 {"messages", QJsonArray{message}},
                                                 {"max_tokens", 4000},
                                                 {"temperature", 0.7}})
                           .toJson(QJsonDocument::Compact));
        }
        for (int run = 0; run < warmup + runs; ++run) {
            server.resetMarks();
            QProcess curl;
            curl.setStandardOutputFile(QProcess::nullDevice());
            const qint64 t0 = nowNs();
            curl.start(QStringLiteral("curl"),
                       {"-s", "-o", "/dev/null", "-H", "Content-Type: application/json", "-H",
                        "Authorization: Bearer " + apiKey, "--data-binary", "@" + bodyPath,
                        server.baseUrl() + "/v1/chat/completions"});
            waitFor([&] { return curl.state() == QProcess::NotRunning; }, 20000);
            if (run >= warmup && server.firstByteNs > 0)
                caseOf(Trigger::floor, bytes).curl << server.firstByteNs - t0;
        }
    }
    const auto figure = [](const QList<qint64>& ns) {
        if (ns.isEmpty())
            return QStringLiteral("-");
        return QStringLiteral("%1 (%2-%3)")
            .arg(medianMs(ns), 0, 'f', 2)
            .arg(percentileMs(ns, 0.1), 0, 'f', 2)
            .arg(percentileMs(ns, 0.9), 0, 'f', 2);
    };
    const auto sizeName = [](qsizetype bytes) {
        return bytes >= 1024 * 1024 ? QStringLiteral("1 MB") : QStringLiteral("1 KB");
    };
    out << "\nProcessing run, medians (10th-90th percentile) over " << runs
        << " interleaved rounds, in ms\n";
    out << QStringLiteral("%1 %2 %3 %4 %5\n")
               .arg("text", -6)
               .arg("trigger", -16)
               .arg("trigger->run log", 22)
               .arg("trigger->request", 22)
               .arg("answer->clipboard", 22);
    for (const Case& c : cases) {
        out << QStringLiteral("%1 %2 %3 %4 %5\n")
                   .arg(sizeName(c.bytes), -6)
                   .arg(triggerName(c.trigger), -16)
                   .arg(figure(c.toRun), 22)
                   .arg(figure(c.in), 22)
                   .arg(figure(c.out), 22);
    }
    for (qsizetype bytes : sizes)
        out << QStringLiteral("%1 curl posting the same body (process start included): %2\n")
                   .arg(sizeName(bytes), -6)
                   .arg(figure(caseOf(Trigger::floor, bytes).curl));

    // The steps of a traced build, in the order they came.
    for (const Case& c : cases) {
        if (c.steps.empty())
            continue;
        QList<std::pair<double, QByteArray>> order;
        for (const auto& [step, ns] : c.steps)
            order.append({medianMs(ns), step});
        std::sort(order.begin(), order.end());
        out << "\nSteps of a run, " << sizeName(c.bytes) << ", " << triggerName(c.trigger)
            << " (ms after the trigger, median (10th-90th percentile), " << runs << " rounds):\n";
        for (const auto& [ms, step] : order)
            out << QStringLiteral("  %1 %2\n")
                       .arg(QString::fromLatin1(step), -22)
                       .arg(figure(c.steps.at(step)));
    }

    // Each goal beside its figure, the ratio to the floor measured in the
    // same rounds, and the bound that decided. An "ok" needs 9 rounds.
    out << "\nGoals (medians over " << runs << " rounds; an ok needs at least 9):\n";
    const auto verdict = [&](bool met) {
        if (!met)
            return QStringLiteral("over");
        return runs >= 9 ? QStringLiteral("ok") : QStringLiteral("ok, but under 9 rounds");
    };
    for (qsizetype bytes : sizes) {
        const Case& floorCase = caseOf(Trigger::floor, bytes);
        for (Trigger trigger : {Trigger::remote, Trigger::shortcut}) {
            const Case& c = caseOf(trigger, bytes);
            for (const bool in : {true, false}) {
                const double ms = medianMs(in ? c.in : c.out);
                const double floorMs = medianMs(in ? floorCase.in : floorCase.out);
                const QString what =
                    QStringLiteral("%1 %2, %3")
                        .arg(sizeName(bytes), in ? "trigger->request" : "answer->clipboard",
                             triggerName(trigger));
                double limit = 5.0;
                QString bound = QStringLiteral("fixed 5 ms");
                if (bytes >= 1024 * 1024) {
                    const double scaled = 1.2 * floorMs + 10.0;
                    limit = std::max(50.0, scaled);
                    bound = scaled > 50.0
                                ? QStringLiteral("1.2 x floor + 10 = %1 ms").arg(scaled, 0, 'f', 2)
                                : QStringLiteral("fixed 50 ms (1.2 x floor + 10 = %1)")
                                      .arg(scaled, 0, 'f', 2);
                }
                out << QStringLiteral("%1 %2 ms = %3x floor (%4 ms)  bound: %5  %6\n")
                           .arg(what, -42)
                           .arg(ms, 7, 'f', 2)
                           .arg(ms / floorMs, 0, 'f', 2)
                           .arg(floorMs, 0, 'f', 2)
                           .arg(bound)
                           .arg(verdict(ms < limit));
            }
        }
    }
    // The sounds must have played for these figures to include them.
    out << QStringLiteral("sound streams at the sound server: %1 \"message\" (Tink), %2 "
                          "\"complete\" (Ping); runs: %3\n")
               .arg(soundStreams(QStringLiteral("message")))
               .arg(soundStreams(QStringLiteral("complete")))
               .arg(2 * 2 * (warmup + runs));
    out.flush();

    // Idle, auto mode off, then on; the floor is read over the same seconds.
    // CPU in nanoseconds and wake-ups per minute, every thread.
    out << "\nIdle over " << idleSeconds
        << " s (CPU on every thread, wake-ups = context switches):\n";
    for (const bool autoMode : {false, true}) {
        if (autoMode) {
            QLocalSocket socket;
            socket.connectToServer(socketPath);
            socket.waitForConnected(5000);
            socket.write("toggle-auto-mode\n");
            socket.flush();
            socket.waitForReadyRead(5000);
        }
        QTest::qWait(2000);
        const ThreadUse before = threadUse(program.processId());
        const ThreadUse floorBefore = threadUse(floorProgram.processId());
        QElapsedTimer wall;
        wall.start();
        // Sleeping, not polling: this process must not disturb the program.
        QThread::sleep(static_cast<unsigned long>(idleSeconds));
        const ThreadUse after = threadUse(program.processId());
        const ThreadUse floorAfter = threadUse(floorProgram.processId());
        const double seconds = double(wall.nsecsElapsed()) / 1e9;
        const auto line = [&](const QString& who, const ThreadUse& a, const ThreadUse& b) {
            const double cpuMs = double(b.cpuNs - a.cpuNs) / 1e6;
            const double perMinute = double(b.switches - a.switches) * 60.0 / seconds;
            out << QStringLiteral("  %1 %2 ms CPU = %3 %, %4 wake-ups a minute\n")
                       .arg(who, -28)
                       .arg(cpuMs, 8, 'f', 3)
                       .arg(100.0 * cpuMs / 1000.0 / seconds, 0, 'f', 4)
                       .arg(perMinute, 0, 'f', 1);
            return std::pair(100.0 * cpuMs / 1000.0 / seconds, perMinute);
        };
        const auto [percent, wakeups] = line(
            QStringLiteral("nuvrel, auto mode %1").arg(autoMode ? "on" : "off"), before, after);
        const auto [floorPercent, floorWakeups] =
            line(QStringLiteral("clipboard floor"), floorBefore, floorAfter);
        Q_UNUSED(floorPercent);
        out << QStringLiteral("  goal: wake-ups <= the floor's (%1 against %2)  %3\n")
                   .arg(wakeups, 0, 'f', 1)
                   .arg(floorWakeups, 0, 'f', 1)
                   .arg(wakeups <= floorWakeups ? QStringLiteral("ok") : QStringLiteral("over"));
        if (autoMode)
            out << QStringLiteral("  goal: CPU < 0.1 % (%1 %)  %2\n")
                       .arg(percent, 0, 'f', 4)
                       .arg(percent < 0.1 ? QStringLiteral("ok") : QStringLiteral("over"));
        out.flush();
    }
    floorProgram.closeWriteChannel();
    floorProgram.waitForFinished(5000);

    QProcess::execute(nuvrel, {QStringLiteral("--quit")});
    program.waitForFinished(10000);
    return 0;
}
