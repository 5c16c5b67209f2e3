// The mock service as a program, the way tests of the whole application use it.

#include "core/log.h"
#include "net/provider_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Turns the event loop until the reply is finished, for at most 10 seconds. A silent service gives
// the marker text, so the comparison in the test fails instead of the test hanging.
QByteArray exchange(QNetworkAccessManager& network, const QByteArray& method, const QUrl& url,
                    const QByteArray& body = {}) {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    // The unique_ptr owns the reply and deletes it on return, also when the wait has run out.
    std::unique_ptr<QNetworkReply> reply(network.sendCustomRequest(request, method, body));
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 10000))
        return "<no answer>";
    return reply->readAll();
}

// Sends one text through the client and waits for its outcome. The result is empty when nothing
// came within 10 seconds.
std::optional<ProviderOutcome> send(ProviderClient& client, const QString& provider) {
    ProcessingSettings settings;
    settings.selectedProviderRaw = provider;
    settings.apiKey = QStringLiteral("sk-program-test");
    settings.lastUsedPrompt = QStringLiteral("Make it short");
    // Shared with the callback, because after a timed-out wait the callback may still run when
    // this function has returned.
    auto outcome = std::make_shared<std::optional<ProviderOutcome>>();
    client.sendToProvider(QStringLiteral("some text"), settings,
                          [outcome](const ProviderOutcome& o) { *outcome = o; });
    (void)QTest::qWaitFor([&] { return outcome->has_value(); }, 10000);
    return *outcome;
}

} // namespace

class TestMockLlmProgram : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void answersRecordsAndTakesOrders() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString recordFile = dir.filePath(QStringLiteral("requests.jsonl"));

        // Listening without a port number makes the system choose a free one. The probe is closed
        // again before the program starts, so that the program can bind the same port.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const QString port = QString::number(probe.serverPort());
        probe.close();

        QProcess program;
        program.start(QStringLiteral(NUVREL_MOCK_LLM_SERVER),
                      {"--port", port, "--record", recordFile, "--answer", "Hola"});
        QVERIFY(program.waitForStarted());
        // QVERIFY and QCOMPARE return from the test function when they fail, so the guard is what
        // ends the child process then. After the normal stop below, the process is no longer
        // running and there is nothing left to kill.
        const auto stop = qScopeGuard([&] {
            program.kill();
            program.waitForFinished();
        });
        // The announcement is awaited before anything is sent, since a started process need not be
        // listening yet.
        QVERIFY(QTest::qWaitFor([&] { return program.canReadLine(); }, 10000));
        const QByteArray announced = program.readLine().trimmed();
        QCOMPARE(announced, "mock-llm-server listening on http://127.0.0.1:" + port.toUtf8());
        const QString base = QStringLiteral("http://127.0.0.1:") + port;
        // Both providers are pointed at the same program. It tells them apart by path, as the
        // recorded paths show below.
        qputenv("NUVREL_OPENAI_BASE_URL", base.toUtf8());
        qputenv("NUVREL_ANTHROPIC_BASE_URL", base.toUtf8());

        // An empty function silences the log while the exchanges run. The empty sink set after
        // them takes it out again.
        nuvrel::setLogSink([](const QString&) {});
        ProviderClient client;
        std::optional<ProviderOutcome> outcome = send(client, QStringLiteral("OpenAI"));
        QVERIFY(outcome);
        QCOMPARE(outcome->text.value_or(outcome->error.description), QStringLiteral("Hola"));
        outcome = send(client, QStringLiteral("Anthropic"));
        QCOMPARE(outcome->text.value_or(outcome->error.description), QStringLiteral("Hola"));

        QNetworkAccessManager network;
        // One control order does two things. The queued 503 is used up by the next provider
        // request, and the new answer text serves the request after it, so the two sends below get
        // 503 and then "Adios".
        QCOMPARE(exchange(network, "POST", QUrl(base + "/__control"),
                          R"({"next":[{"status":503,"body":"down","contentType":"text/plain"}],)"
                          R"("answer":"Adios"})"),
                 QByteArray(R"({"ok":true})"));
        outcome = send(client, QStringLiteral("Anthropic"));
        QCOMPARE(outcome->error.code, 503);
        outcome = send(client, QStringLiteral("Anthropic"));
        QCOMPARE(outcome->text.value_or(outcome->error.description), QStringLiteral("Adios"));
        // An order the service can't use is answered with an error body, and it leaves no record
        // among the requests.
        QCOMPARE(exchange(network, "POST", QUrl(base + "/__control"), R"({"next":{"mode":"x"}})"),
                 QByteArray(R"({"error":"bad next reply"})"));
        nuvrel::setLogSink({});

        const QJsonArray recorded =
            QJsonDocument::fromJson(exchange(network, "GET", QUrl(base + "/__requests"))).array();
        // Four provider requests were sent: one to OpenAI and three to Anthropic, the 503 among
        // them. The calls to the control and request-list paths are not recorded.
        QCOMPARE(recorded.size(), 4);
        QFile file(recordFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().split('\n');
        QCOMPARE(lines.size(), 5); // four lines, each ending in a line feed
        QCOMPARE(lines.last(), QByteArray());
        QStringList paths;
        for (int i = 0; i < 4; ++i) {
            const QJsonObject line = QJsonDocument::fromJson(lines[i]).object();
            // The record file and the list served over HTTP must hold the same object for each
            // request, in the same order.
            QCOMPARE(line, recorded[i].toObject());
            paths << line.value("path").toString();
            QCOMPARE(line.value("method").toString(), QStringLiteral("POST"));
            const QByteArray body =
                QByteArray::fromBase64(line.value("bodyBase64").toString().toLatin1());
            // The doubled backslashes look for the escaped line feeds of the JSON text, not for
            // real ones. The next check shows the user's text following the instruction after a
            // single blank.
            QVERIFY(body.contains("Make it short\\n\\n"));
            QVERIFY(body.contains("unchanged. some text"));
            QCOMPARE(line.value("body").toString(), QString::fromUtf8(body));
            bool keyHeader = false;
            // Each header is a pair of name and value. Searching the values covers both providers,
            // which carry the key under different header names.
            for (const QJsonValue& h : line.value("headers").toArray())
                keyHeader |= h.toArray().at(1).toString().contains("sk-program-test");
            QVERIFY(keyHeader);
        }
        QCOMPARE(paths, (QStringList{"/v1/chat/completions", "/v1/messages", "/v1/messages",
                                     "/v1/messages"}));

        // The program is asked to end and has to do so within 10 seconds. The kill in the guard
        // above is for failed runs.
        program.terminate();
        QVERIFY(program.waitForFinished(10000));
        qunsetenv("NUVREL_OPENAI_BASE_URL");
        qunsetenv("NUVREL_ANTHROPIC_BASE_URL");
    }

    // A mode the program doesn't know ends it with exit code 2, so a mistyped option in a test
    // can't quietly run with another behaviour.
    void refusesAnUnknownMode() {
        QProcess program;
        program.start(QStringLiteral(NUVREL_MOCK_LLM_SERVER), {"--mode", "sometimes"});
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitCode(), 2);
    }
};

QTEST_GUILESS_MAIN(TestMockLlmProgram)
#include "test_mock_llm_program.moc"
