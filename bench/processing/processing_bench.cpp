// Drives a running Nuvrel the way a user does and times its own share of a
// processing run:
//   in:  trigger (remote command written to the instance's socket, or the
//        shortcut's key release sent with XTEST) -> first request byte at the
//        server below;
//   out: last answer byte handed to the kernel -> the answer readable from the
//        clipboard by this process (a second process, as a paste would be).
// The floor for "in" is curl posting the same body to the same server.
// Also: CPU time of the idle program over IDLE seconds, auto mode off and on.
//
// Runs inside scripts/test-desktop.sh (see run.sh). Environment: NUVREL (the
// binary), RUNS (counted runs per case, default 50), IDLE (seconds, default 60),
// QUIET=1 (sounds and notifications off).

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
#include <unistd.h>

namespace {

QTextStream out(stdout);
QElapsedTimer clock_;

qint64 nowNs() {
    return clock_.nsecsElapsed();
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

// A text of `bytes` UTF-8 bytes, unique to `tag`.
QString textOfSize(const QString& tag, qsizetype bytes) {
    QString text = tag + QLatin1Char(' ');
    static const QString words = QStringLiteral("the quick brown fox jumps over the lazy dog ");
    while (text.size() < bytes)
        text += words;
    text.truncate(bytes);
    return text;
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

// Sleeps until an event comes and handles it at once, so every timestamp is
// taken when its event arrives (QTest::qWaitFor naps 10 ms between looks).
bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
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

qint64 cpuTicks(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // Fields 14 and 15 of the file (utime, stime), counted after the name.
    return fields.value(11).toLongLong() + fields.value(12).toLongLong();
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    clock_.start();
    const QString nuvrel = qEnvironmentVariable("NUVREL");
    const int runs =
        qEnvironmentVariableIntValue("RUNS") > 0 ? qEnvironmentVariableIntValue("RUNS") : 50;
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
        // QUIET=1: without sounds and notifications, to see what they cost.
        if (qEnvironmentVariable("QUIET") == QLatin1String("1"))
            file.write("[General]\nplayNotificationSounds=false\nshowNotifications=false\n\n");
        file.write("[shortcuts]\nprocessText=Ctrl+Alt+P\n");
    }

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NUVREL_OPENAI_BASE_URL"), server.baseUrl());
    environment.insert(QStringLiteral("NUVREL_API_KEY"), apiKey);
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
    program.setStandardErrorFile(QProcess::nullDevice());
    program.start(nuvrel, {});
    if (!program.waitForStarted()) {
        out << "cannot start " << nuvrel << "\n";
        return 1;
    }
    // A plain second start is answered once the first has launched.
    if (QProcess::execute(nuvrel, {}) != 0) {
        out << "Nuvrel did not come up\n";
        return 1;
    }

    const QString socketPath =
        qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/nuvrel.socket");
    Keyboard keyboard;
    const xcb_keycode_t ctrl = keyboard.code(0xffe3), alt = keyboard.code(0xffe9),
                        p = keyboard.code('p');
    QClipboard* clipboard = QGuiApplication::clipboard();

    struct Case {
        QString trigger;
        qsizetype bytes;
        QList<qint64> in, toRun, out, floor;
    };
    QList<Case> cases;
    for (qsizetype bytes : {qsizetype(1024), qsizetype(1024 * 1024)})
        for (const QString& trigger :
             {QStringLiteral("remote command"), QStringLiteral("shortcut")})
            cases.append({trigger, bytes, {}, {}, {}, {}});

    for (Case& c : cases) {
        for (int run = 0; run < warmup + runs; ++run) {
            const QString tag =
                QStringLiteral("%1-%2-%3").arg(c.trigger.left(1)).arg(c.bytes).arg(run);
            const QString text = textOfSize(QStringLiteral("text ") + tag, c.bytes);
            const QString answer = textOfSize(QStringLiteral("answer ") + tag, c.bytes);
            server.answerBody = openAIAnswer(answer);
            clipboard->setText(text);
            server.resetMarks();
            runStartNs = -1;
            // Let the program finish the previous run's feedback first.
            QTest::qWait(150);

            qint64 t0 = 0;
            QLocalSocket socket;
            if (c.trigger == QLatin1String("remote command")) {
                socket.connectToServer(socketPath);
                if (!socket.waitForConnected(5000)) {
                    out << "no remote command socket at " << socketPath << "\n";
                    return 1;
                }
                t0 = nowNs();
                socket.write("process\n");
                socket.flush();
            } else {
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
            }
            bool arrived = false;
            qint64 t3 = -1;
            QMetaObject::Connection watch =
                QObject::connect(clipboard, &QClipboard::dataChanged, [&] {
                    if (t3 < 0 && clipboard->text() == answer)
                        t3 = nowNs();
                });
            arrived = waitFor([&] { return t3 >= 0; }, 20000);
            QObject::disconnect(watch);
            if (!arrived || server.firstByteNs < 0 || server.lastByteNs < 0) {
                out << "run " << tag << " did not complete\n";
                return 1;
            }
            if (run >= warmup) {
                c.in << server.firstByteNs - t0;
                if (runStartNs > 0)
                    c.toRun << runStartNs - t0;
                c.out << t3 - server.lastByteNs;
            }
        }

        // The floor: curl posting the same body to the same server.
        const QString bodyPath =
            qEnvironmentVariable("NUVREL_TEST_TMP") + QStringLiteral("/body.json");
        {
            QFile body(bodyPath);
            body.open(QIODevice::WriteOnly);
            const QJsonObject message{{"role", "user"}, {"content", textOfSize("floor", c.bytes)}};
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
                c.floor << server.firstByteNs - t0;
        }
    }

    const auto figure = [](const QList<qint64>& ns) {
        return QStringLiteral("%1 (%2)")
            .arg(medianMs(ns), 0, 'f', 2)
            .arg(percentileMs(ns, 0.9), 0, 'f', 2);
    };
    out << "\nProcessing run, medians (p90) over " << runs << " runs, in ms\n";
    out << QStringLiteral("%1 %2 %3 %4 %5 %6\n")
               .arg("text", -6)
               .arg("trigger", -15)
               .arg("trigger->run log", 18)
               .arg("trigger->request", 18)
               .arg("curl floor", 18)
               .arg("answer->clipboard", 18);
    for (const Case& c : cases) {
        out << QStringLiteral("%1 %2 %3 %4 %5 %6\n")
                   .arg(c.bytes >= 1024 * 1024 ? QStringLiteral("1 MB") : QStringLiteral("1 KB"),
                        -6)
                   .arg(c.trigger, -15)
                   .arg(figure(c.toRun), 18)
                   .arg(figure(c.in), 18)
                   .arg(figure(c.floor), 18)
                   .arg(figure(c.out), 18);
    }
    out.flush();

    // Idle CPU, auto mode off, then on.
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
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
        const qint64 before = cpuTicks(program.processId());
        QElapsedTimer wall;
        wall.start();
        // Sleeping, not polling: this process must not disturb the program.
        QThread::sleep(static_cast<unsigned long>(idleSeconds));
        const qint64 after = cpuTicks(program.processId());
        const double seconds = double(wall.elapsed()) / 1000.0;
        const double cpu = double(after - before) / double(ticksPerSecond);
        out << QStringLiteral("idle %1 s, auto mode %2: %3 s CPU = %4 %\n")
                   .arg(seconds, 0, 'f', 1)
                   .arg(autoMode ? "on " : "off")
                   .arg(cpu, 0, 'f', 3)
                   .arg(100.0 * cpu / seconds, 0, 'f', 3);
        out.flush();
    }

    QProcess::execute(nuvrel, {QStringLiteral("--quit")});
    program.waitForFinished(10000);
    return 0;
}
