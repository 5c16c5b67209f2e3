// mock-llm-server: the mock language-model service as a program, for tests
// that drive the real nuvrel from outside.
//
//   mock-llm-server [--port N] [--answer TEXT] [--status N] [--body TEXT]
//                   [--content-type TYPE] [--delay-ms N] [--mode MODE]
//                   [--trickle-ms N] [--megabytes N] [--record FILE]
//
// Listens on 127.0.0.1 (port 0 or no --port: a free port) and prints one line
// "mock-llm-server listening on http://127.0.0.1:<port>" once it accepts
// connections. Point nuvrel at it with NUVREL_OPENAI_BASE_URL or
// NUVREL_ANTHROPIC_BASE_URL set to that address.
//
// Answers:
//   POST .../v1/chat/completions  an OpenAI chat completion carrying the answer text
//   POST .../v1/messages          an Anthropic message carrying the answer text
//   GET  .../v1/models            the model list, in Anthropic's shape when the
//                                 request has an anthropic-version header
//   anything else                 404 with an error object
// --answer sets the answer text ("Mock answer" by default). --status, --body,
// --content-type, --delay-ms and --mode set the reply for every request
// (--body replaces the wire-format answer; "close" sends half the body and
// closes the connection; "hang" never answers). The hostile modes:
//   trickle       the answer one byte every --trickle-ms N (50 by default)
//   huge          an answer whose text is --megabytes N MiB of "a" (9 by default)
//   headers-only  status line and headers announcing a body, then silence
//   echo-key      an answer whose text holds the key the request carried
//   empty         an answer whose text is empty
//
// --record FILE appends one JSON line per request:
//   {"method":"POST","path":"/v1/messages","headers":[["Host","..."],...],
//    "body":"<body as UTF-8 text>","bodyBase64":"<exact body bytes>"}
//
// Control, from tests or curl (these requests are not recorded):
//   POST /__control  a JSON object with any of
//     "reset": true           forget recorded requests and queued replies,
//                             restore the default reply and answer text
//     "answer": "TEXT"        the answer text from now on
//     "models": ["ID", ...]   the model ids GET /v1/models lists from now on
//     "default": {REPLY}      the reply for every request from now on
//     "next": {REPLY} | [...] replies for the next requests only, in order
//   where REPLY is {"mode":"answer"|"close"|"hang"|"trickle"|"huge"|"headers-only"|
//                           "echo-key"|"empty","status":N,"body":"...",
//                   "contentType":"...","delayMs":N,"headers":{"Name":"value"},
//                   "trickleMs":N,"megabytes":N,"contentLength":true|false}
//   (absent members: defaults; "headers" are added to the answer's own)
//   GET /__requests  the recorded requests as one JSON array
//
// Each record line is written and flushed as its request arrives, so the
// program can simply be killed (SIGTERM) when a test is done with it.

#include "mock_llm_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonObject>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("mock-llm-server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Mock OpenAI and Anthropic endpoints."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port."),
                                        QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption answerOption(QStringLiteral("answer"), QStringLiteral("Answer text."),
                                          QStringLiteral("TEXT"));
    const QCommandLineOption statusOption(QStringLiteral("status"), QStringLiteral("HTTP status."),
                                          QStringLiteral("N"));
    const QCommandLineOption bodyOption(QStringLiteral("body"), QStringLiteral("Raw answer body."),
                                        QStringLiteral("TEXT"));
    const QCommandLineOption typeOption(QStringLiteral("content-type"),
                                        QStringLiteral("Content-Type of answers."),
                                        QStringLiteral("TYPE"));
    const QCommandLineOption delayOption(
        QStringLiteral("delay-ms"), QStringLiteral("Delay before answering."), QStringLiteral("N"));
    const QCommandLineOption modeOption(
        QStringLiteral("mode"),
        QStringLiteral("answer, close, hang, trickle, huge, headers-only, echo-key or empty."),
        QStringLiteral("MODE"));
    const QCommandLineOption trickleOption(QStringLiteral("trickle-ms"),
                                           QStringLiteral("Pause before each byte (trickle)."),
                                           QStringLiteral("N"));
    const QCommandLineOption megabytesOption(QStringLiteral("megabytes"),
                                             QStringLiteral("Size of the answer text (huge)."),
                                             QStringLiteral("N"));
    const QCommandLineOption recordOption(QStringLiteral("record"),
                                          QStringLiteral("Append requests as JSON lines."),
                                          QStringLiteral("FILE"));
    parser.addOptions({portOption, answerOption, statusOption, bodyOption, typeOption, delayOption,
                       modeOption, trickleOption, megabytesOption, recordOption});
    parser.process(app);

    QJsonObject replyJson;
    if (parser.isSet(statusOption))
        replyJson.insert(QStringLiteral("status"), parser.value(statusOption).toInt());
    if (parser.isSet(bodyOption))
        replyJson.insert(QStringLiteral("body"), parser.value(bodyOption));
    if (parser.isSet(typeOption))
        replyJson.insert(QStringLiteral("contentType"), parser.value(typeOption));
    if (parser.isSet(delayOption))
        replyJson.insert(QStringLiteral("delayMs"), parser.value(delayOption).toInt());
    if (parser.isSet(modeOption))
        replyJson.insert(QStringLiteral("mode"), parser.value(modeOption));
    if (parser.isSet(trickleOption))
        replyJson.insert(QStringLiteral("trickleMs"), parser.value(trickleOption).toInt());
    if (parser.isSet(megabytesOption))
        replyJson.insert(QStringLiteral("megabytes"), parser.value(megabytesOption).toInt());
    const auto reply = MockLlmServer::Reply::fromJson(replyJson);
    if (!reply) {
        std::fprintf(stderr, "mock-llm-server: unknown --mode\n");
        return 2;
    }

    MockLlmServer server;
    server.setDefaultReply(*reply);
    if (parser.isSet(answerOption))
        server.setAnswerText(parser.value(answerOption));
    if (parser.isSet(recordOption))
        server.setRecordFile(parser.value(recordOption));

    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535 || !server.listen(quint16(port))) {
        std::fprintf(stderr, "mock-llm-server: cannot listen on 127.0.0.1:%s\n",
                     qPrintable(parser.value(portOption)));
        return 1;
    }

    std::printf("mock-llm-server listening on %s\n", qPrintable(server.baseUrl()));
    std::fflush(stdout);
    return app.exec();
}
