// The review window's two speed goals, measured in one process against the
// mock service running in a thread of its own:
// - a streamed piece is on screen (painted) within one frame, 16 ms, of the
//   service sending it: median and 90th percentile, 1 KB and 100 KB answers;
// - "Ask Nuvrel" opens a window ready for typing (shown, painted, the field
//   focused) within 100 ms of the shortcut's handler, median, with the
//   program running.
// The delegate runs on the test fakes with a real preferences file; the
// HTTP exchange, the client, the parser and the window are the program's.

#include "core/log.h"
#include "core/shortcut_names.h"
#include "fakes/fake_desktop.h"
#include "mock_llm_server.h"
#include "review/review_window.h"
#include "support/bench_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMutex>
#include <QPlainTextEdit>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

// Records when a widget has finished painting, and how much text it showed.
// Not the widget's child: it outlives the window it watches.
class PaintClock : public QObject {
public:
    PaintClock(QWidget* widget, std::function<qsizetype()> shown)
        : widget(widget), shown(std::move(shown)) {
        widget->installEventFilter(this);
    }
    std::vector<std::pair<Clock::time_point, qsizetype>> paints;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != widget || event->type() != QEvent::Paint || inside)
            return false;
        inside = true;
        QCoreApplication::sendEvent(watched, event); // the paint itself
        inside = false;
        paints.emplace_back(Clock::now(), shown());
        return true;
    }

private:
    QWidget* widget;
    std::function<qsizetype()> shown;
    bool inside = false;
};

// Text in paragraphs of about 600 characters, as answers come; one paragraph
// of 100 KB is laid out anew with every piece (see bench/README.md).
QString answerOf(qsizetype bytes) {
    QString text;
    const QString words = QStringLiteral("lorem ipsum dolor sit amet consectetur adipiscing ");
    const bool paragraphs = !qEnvironmentVariableIsSet("ONE_PARAGRAPH");
    for (int n = 1; text.size() < bytes; ++n)
        text += paragraphs && n % 12 == 0 ? QStringLiteral("elit.\n") : words;
    text.truncate(bytes);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    nuvrel::setLogSink([](const QString&) {});
    const int runs =
        qEnvironmentVariableIntValue("RUNS") > 0 ? qEnvironmentVariableIntValue("RUNS") : 5;

    QThread serverThread;
    serverThread.start();
    auto* server = new MockLlmServer;
    server->moveToThread(&serverThread);
    QMetaObject::invokeMethod(
        server, [server] { server->listen(); }, Qt::BlockingQueuedConnection);
    qputenv("NUVREL_OPENAI_BASE_URL", server->baseUrl().toUtf8());

    FakeDesktop fake;
    fake.credentials.secret = QStringLiteral("sk-bench-0123456789");
    auto delegate = fake.makeDelegate();
    delegate->applicationDidFinishLaunching();
    fake.pasteboard.copyFromElsewhere(QStringLiteral("the text to rewrite"));

    QMutex sentLock;
    std::vector<std::pair<qsizetype, Clock::time_point>> sent;
    QObject::connect(
        server, &MockLlmServer::streamTextSent, server,
        [&](qsizetype characters) {
            const QMutexLocker lock(&sentLock);
            sent.emplace_back(characters, Clock::now());
        },
        Qt::DirectConnection);

    bool allOk = true;
    const auto report = [&allOk](const QString& figure, double value, double goal) {
        const bool ok = value <= goal;
        allOk = allOk && ok;
        std::printf("%-44s %8.2f ms  (goal %.0f ms)  %s\n", qPrintable(figure), value, goal,
                    ok ? "ok" : "over");
    };

    struct Size {
        const char* name;
        qsizetype bytes;
        int chunkChars;
    };
    for (const Size& size : {Size{"1 KB", 1024, 16}, Size{"100 KB", 100 * 1024, 400}}) {
        const QString answer = answerOf(size.bytes);
        std::vector<double> latencies;
        for (int run = 0; run < runs; ++run) {
            QMetaObject::invokeMethod(
                server,
                [server, answer, size] {
                    server->setAnswerText(answer);
                    MockLlmServer::Reply reply;
                    reply.chunkChars = size.chunkChars;
                    reply.chunkMs = 10;
                    server->setDefaultReply(reply);
                },
                Qt::BlockingQueuedConnection);
            {
                const QMutexLocker lock(&sentLock);
                sent.clear();
            }
            delegate->setReviewAnswers(true);
            delegate->processClipboardText();
            ReviewWindow* window = delegate->openReviewWindow();
            QPlainTextEdit* view = window->answerView();
            PaintClock clock(view->viewport(),
                             [view] { return qsizetype(view->document()->characterCount() - 1); });
            // Every piece is taken in the moment it comes: QTest::qWaitFor
            // would leave it waiting behind a 10 ms nap.
            if (!bench::waitFor([&] { return !window->isRunning(); }, 120000)) {
                std::fprintf(stderr, "the stream did not end\n");
                return 2;
            }
            bench::waitFor([] { return false; }, 50); // the last paints
            const QMutexLocker lock(&sentLock);
            for (const auto& [characters, at] : sent) {
                if (characters == 0)
                    continue;
                const auto painted =
                    std::find_if(clock.paints.begin(), clock.paints.end(), [&](const auto& p) {
                        return p.second >= characters && p.first >= at;
                    });
                if (painted != clock.paints.end())
                    latencies.push_back(ms(painted->first - at));
            }
            window->close();
            (void)QTest::qWaitFor([&] { return !delegate->openReviewWindow(); }, 5000);
        }
        std::printf("%s: %zu pieces over %d runs\n", size.name, latencies.size(), runs);
        report(QStringLiteral("%1 piece sent -> on screen, median").arg(size.name),
               percentile(latencies, 0.5), 16);
        report(QStringLiteral("%1 piece sent -> on screen, 90th pct").arg(size.name),
               percentile(latencies, 0.9), 16);
    }

    // Ask Nuvrel: from the shortcut's handler to a window ready for typing.
    std::vector<double> opens;
    const auto& handlers = fake.shortcuts.handlers[nuvrel::shortcutNames::askNuvrel];
    for (int run = 0; run < std::max(runs * 3, 15); ++run) {
        bool painted = false;
        const Clock::time_point pressed = Clock::now();
        for (const auto& handler : handlers)
            handler();
        std::unique_ptr<PaintClock> clock;
        const bool ready = bench::waitFor(
            [&] {
                ReviewWindow* window = delegate->openReviewWindow();
                if (!window)
                    return false;
                if (!clock)
                    clock = std::make_unique<PaintClock>(window->instructionField(),
                                                         [&painted] { return painted = true, 0; });
                return painted && window->instructionField()->hasFocus();
            },
            5000);
        if (!ready) {
            std::fprintf(stderr, "the window did not open\n");
            return 2;
        }
        opens.push_back(ms(clock->paints.front().first - pressed));
        delegate->openReviewWindow()->close();
        (void)QTest::qWaitFor([&] { return !delegate->openReviewWindow(); }, 5000);
    }
    report(QStringLiteral("Ask Nuvrel -> ready for typing, median"), percentile(opens, 0.5), 100);

    QMetaObject::invokeMethod(
        server, [server] { delete server; }, Qt::BlockingQueuedConnection);
    serverThread.quit();
    serverThread.wait();
    return allOk ? 0 : 1;
}
