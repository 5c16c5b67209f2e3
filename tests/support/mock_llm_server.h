#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

class QTcpServer;
class QTcpSocket;

// A small HTTP/1.1 server on 127.0.0.1 that stands in for both language-model
// services. It records every request and answers in the wire format the path
// asks for (ending in "/chat/completions": OpenAI, "/messages": Anthropic, a
// GET of "/models": the model list in the shape the headers ask for), or as
// told: a given status and body, after a delay, cut off mid-answer, or never;
// also the hostile answers a client must survive (see Mode). A request that
// asks for a stream ("stream": true) gets the answer as server-sent events
// in the path's format, in chunks, unless the reply ignores streams.
//
// Requests to "/__control" and "/__requests" steer and inspect the server
// from another process (see mock_llm_server_main.cpp); they are not recorded.
class MockLlmServer : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QByteArray path;                              // the request target exactly as sent
        QList<QPair<QByteArray, QByteArray>> headers; // in order, names as sent
        QByteArray head; // request line and header lines exactly as sent, up to the blank line
        QByteArray body;

        // First header of that name, compared without regard to letter case.
        std::optional<QByteArray> header(const QByteArray& name) const;
        QJsonObject toJson() const;
    };

    enum class Mode {
        Answer,         // the whole answer
        CloseMidAnswer, // status line, headers and half the body, then the connection closes
        Hang,           // read the request, answer nothing, keep the connection open
        Trickle,        // the whole answer, one byte every trickleMs
        Huge,           // a well-formed answer whose text is `megabytes` MiB of "a"
        HeadersOnly,    // status line and headers (announcing a body), then silence
        EchoKey,        // a well-formed answer whose text holds the request's API key
        Empty,          // a well-formed answer whose text is empty
    };

    struct Reply {
        Mode mode = Mode::Answer;
        int status = 200;
        // Unset: a well-formed answer in the path's wire format carrying answerText().
        std::optional<QByteArray> body;
        QByteArray contentType = "application/json";
        int delayMs = 0;
        QList<QPair<QByteArray, QByteArray>> headers; // added to the answer's own
        int trickleMs = 50;                           // Trickle: the pause before each byte
        int megabytes = 9;                            // Huge: the size of the answer text
        bool contentLength = true; // false: no Content-Length, the end of the stream ends it
        // Streams: the characters of the answer per event, the pause before
        // each event after the first, an error event after that many events
        // (-1: none), silence with the connection open after that many
        // events (-1: none), and a plain JSON answer even when a stream is asked.
        int chunkChars = 4;
        int chunkMs = 0;
        int errorAfterChunks = -1;
        int stallAfterChunks = -1;
        bool ignoreStream = false;

        // {"mode":"answer"|"close"|"hang"|"trickle"|"huge"|"headers-only"|"echo-key"|"empty",
        //  "status":N,"body":"...","contentType":"...","delayMs":N,"headers":{"Name":"value",...},
        //  "trickleMs":N,"megabytes":N,"contentLength":true|false,"chunkChars":N,
        //  "chunkMs":N,"errorAfterChunks":N,"stallAfterChunks":N,"ignoreStream":true|false};
        //  absent members keep their defaults.
        static std::optional<Reply> fromJson(const QJsonObject& object);
    };

    explicit MockLlmServer(QObject* parent = nullptr);
    ~MockLlmServer() override;

    // Port 0 picks a free port.
    bool listen(quint16 port = 0);
    quint16 port() const;
    QString baseUrl() const; // "http://127.0.0.1:<port>"

    void setAnswerText(const QString& text);
    // The model ids a GET of /v1/models lists, in this order.
    void setModels(const QStringList& ids);
    QStringList models() const { return modelIds; }
    static QStringList defaultModels();
    QString answerText() const { return answer; }
    // The reply for every request that finds no queued reply.
    void setDefaultReply(const Reply& reply);
    // A reply for one request only, first in first out.
    void enqueueReply(const Reply& reply);
    // Appends one JSON line per recorded request to the file.
    void setRecordFile(const QString& path);
    // Forgets recorded requests and queued replies; restores the default reply and answer.
    void reset();

    QList<Request> requests() const { return recorded; }
    int connectionCount() const { return connections; }

    static QByteArray openAIAnswer(const QString& text);
    static QByteArray anthropicAnswer(const QString& text);
    // One event of a streamed answer carrying `text`, and the stream's end,
    // as each service sends them.
    static QByteArray openAIStreamEvent(const QString& text);
    static QByteArray anthropicStreamEvent(const QString& text);
    // The list as OpenAI sends it, or as Anthropic does (one page, nothing more).
    static QByteArray openAIModelList(const QStringList& ids);
    static QByteArray anthropicModelList(const QStringList& ids);

Q_SIGNALS:
    void requestReceived(int index);
    // A streamed answer's event went out: how many characters of the answer
    // have gone out with it, in all.
    void streamTextSent(qsizetype characters);

private:
    struct Connection {
        QByteArray buffer;
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    void handle(QTcpSocket* socket, Request request);
    void handleControl(QTcpSocket* socket, const Request& request);
    void respond(QTcpSocket* socket, const Request& request, const Reply& reply);
    // How much of the body goes out with the head.
    enum class Send { whole, half, none, trickle };
    static void writeResponse(QTcpSocket* socket, int status, const QByteArray& contentType,
                              const QByteArray& body, bool cutOff,
                              const QList<QPair<QByteArray, QByteArray>>& headers = {});
    static void writeResponse(QTcpSocket* socket, int status, const QByteArray& contentType,
                              const QByteArray& body, Send send,
                              const QList<QPair<QByteArray, QByteArray>>& headers, bool withLength,
                              int trickleMs);
    void record(const Request& request);
    void streamAnswer(QTcpSocket* socket, bool anthropic, const QString& text, const Reply& reply);

    QTcpServer* server;
    QHash<QTcpSocket*, Connection> open;
    QList<Request> recorded;
    QList<Reply> queued;
    Reply defaultReply;
    QString answer;
    QStringList modelIds;
    QString recordPath;
    int connections = 0;
};
