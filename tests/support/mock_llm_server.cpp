/*
 * Answers HTTP on the loopback address in the manner of the OpenAI and Anthropic chat services,
 * with faults on demand. onReadyRead gathers one request per connection and gives it to handle,
 * which serves the control paths itself and otherwise records the request and picks a Reply,
 * queued ones first. respond turns path and mode into a body and, unless the reply is to hang,
 * ends in writeResponse or streamAnswer, which write raw bytes to the socket. Everything runs on
 * the event loop, so delays and slow answers are timers bound to the socket and end with it.
 */
#include "mock_llm_server.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {

const QString defaultAnswer = QStringLiteral("Mock answer");

// Only fills the status line. A status not listed, such as 418, gets a neutral word, so a test may
// use any number.
QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 307:
        return "Temporary Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Status";
    }
}

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The key the client sent, in either service's header.
QByteArray requestKey(const MockLlmServer::Request& request) {
    // This header wins when both are present. Otherwise "Bearer abc" gives "abc", another scheme
    // comes back whole, and no header at all gives an empty key.
    if (const auto key = request.header("x-api-key"))
        return *key;
    QByteArray authorization = request.header("authorization").value_or(QByteArray());
    if (authorization.startsWith("Bearer "))
        authorization.remove(0, 7);
    return authorization;
}

bool endsWithPath(const QByteArray& target, const char* path) {
    // The query is cut off first, so "/v1/models?limit=5" still ends with "/models".
    const qsizetype query = target.indexOf('?');
    return (query < 0 ? target : target.left(query)).endsWith(path);
}

} // namespace

std::optional<QByteArray> MockLlmServer::Request::header(const QByteArray& name) const {
    // The first match wins when a header is repeated. A header sent with an empty value gives an
    // empty array, which differs from nullopt for one not sent.
    for (const auto& [n, v] : headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return std::nullopt;
}

QJsonObject MockLlmServer::Request::toJson() const {
    // An array of pairs rather than an object, which would lose the order and merge repeated
    // headers.
    QJsonArray headerList;
    for (const auto& [n, v] : headers)
        headerList.append(QJsonArray{QString::fromLatin1(n), QString::fromUtf8(v)});
    // The body is given twice: as text that is easy to compare, and as base64, which keeps bytes
    // that are not valid UTF-8 and would be replaced in the text.
    return QJsonObject{{QStringLiteral("method"), QString::fromLatin1(method)},
                       {QStringLiteral("path"), QString::fromUtf8(path)},
                       {QStringLiteral("headers"), headerList},
                       {QStringLiteral("body"), QString::fromUtf8(body)},
                       {QStringLiteral("bodyBase64"), QString::fromLatin1(body.toBase64())}};
}

// Reads a reply from control JSON. A field that is missing or of the wrong type falls back to a
// default; only an unknown mode string refuses the whole reply.
std::optional<MockLlmServer::Reply> MockLlmServer::Reply::fromJson(const QJsonObject& o) {
    Reply r;
    const QString mode = o.value(QLatin1String("mode")).toString(QStringLiteral("answer"));
    if (mode == QLatin1String("answer"))
        r.mode = Mode::Answer;
    else if (mode == QLatin1String("close"))
        r.mode = Mode::CloseMidAnswer;
    else if (mode == QLatin1String("hang"))
        r.mode = Mode::Hang;
    else if (mode == QLatin1String("trickle"))
        r.mode = Mode::Trickle;
    else if (mode == QLatin1String("huge"))
        r.mode = Mode::Huge;
    else if (mode == QLatin1String("headers-only"))
        r.mode = Mode::HeadersOnly;
    else if (mode == QLatin1String("echo-key"))
        r.mode = Mode::EchoKey;
    else if (mode == QLatin1String("empty"))
        r.mode = Mode::Empty;
    else
        return std::nullopt;
    // Out-of-range values are raised to the bound rather than refused: trickleMs 0 becomes 1,
    // which keeps the drip timer from firing on every turn of the event loop, and megabytes -3
    // becomes 0.
    r.trickleMs = std::max(1, o.value(QLatin1String("trickleMs")).toInt(r.trickleMs));
    r.megabytes = std::max(0, o.value(QLatin1String("megabytes")).toInt(r.megabytes));
    r.contentLength = o.value(QLatin1String("contentLength")).toBool(true);
    r.status = o.value(QLatin1String("status")).toInt(200);
    // An empty string is still a fixed body and is sent as such; left unset, respond chooses the
    // body from the path.
    if (o.value(QLatin1String("body")).isString())
        r.body = o.value(QLatin1String("body")).toString().toUtf8();
    if (o.value(QLatin1String("contentType")).isString())
        r.contentType = o.value(QLatin1String("contentType")).toString().toUtf8();
    r.delayMs = o.value(QLatin1String("delayMs")).toInt(0);
    // At least one character a chunk, or the loop in streamAnswer would never advance.
    r.chunkChars = std::max(1, o.value(QLatin1String("chunkChars")).toInt(r.chunkChars));
    r.chunkMs = std::max(0, o.value(QLatin1String("chunkMs")).toInt(r.chunkMs));
    // For both counts -1 means never, while 0 is a real value: the error or the silence then comes
    // before any text.
    r.errorAfterChunks = o.value(QLatin1String("errorAfterChunks")).toInt(-1);
    r.stallAfterChunks = o.value(QLatin1String("stallAfterChunks")).toInt(-1);
    r.ignoreStream = o.value(QLatin1String("ignoreStream")).toBool(false);
    const QJsonObject headers = o.value(QLatin1String("headers")).toObject();
    for (auto it = headers.begin(); it != headers.end(); ++it)
        r.headers.append({it.key().toUtf8(), it.value().toString().toUtf8()});
    return r;
}

MockLlmServer::MockLlmServer(QObject* parent)
    : QObject(parent), server(new QTcpServer(this)), answer(defaultAnswer),
      modelIds(defaultModels()) {
    connect(server, &QTcpServer::newConnection, this, &MockLlmServer::onNewConnection);
}

MockLlmServer::~MockLlmServer() = default;

bool MockLlmServer::listen(quint16 port) {
    // Port 0 lets the system choose a free one, which port() and baseUrl() report afterwards.
    return server->listen(QHostAddress::LocalHost, port);
}

quint16 MockLlmServer::port() const {
    return server->serverPort();
}

QString MockLlmServer::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void MockLlmServer::setAnswerText(const QString& text) {
    answer = text;
}

void MockLlmServer::setDefaultReply(const Reply& reply) {
    defaultReply = reply;
}

void MockLlmServer::enqueueReply(const Reply& reply) {
    queued.append(reply);
}

void MockLlmServer::setRecordFile(const QString& path) {
    recordPath = path;
}

// Puts the scripted state back. The record file, the connection count and open connections are
// left as they are. A reply already delayed keeps its own Reply, but reads the answer text only
// when it is sent.
void MockLlmServer::reset() {
    recorded.clear();
    queued.clear();
    defaultReply = Reply{};
    answer = defaultAnswer;
    modelIds = defaultModels();
}

void MockLlmServer::setModels(const QStringList& ids) {
    modelIds = ids;
}

QStringList MockLlmServer::defaultModels() {
    // Chat models out of order, and the kinds a chat client has no use for.
    return {QStringLiteral("gpt-4o-mini"),
            QStringLiteral("text-embedding-3-small"),
            QStringLiteral("gpt-4o"),
            QStringLiteral("whisper-1"),
            QStringLiteral("tts-1-hd"),
            QStringLiteral("dall-e-3"),
            QStringLiteral("omni-moderation-latest"),
            QStringLiteral("llama3.2:3b")};
}

QByteArray MockLlmServer::openAIModelList(const QStringList& ids) {
    QJsonArray data;
    for (const QString& id : ids)
        data.append(QJsonObject{{QStringLiteral("id"), id},
                                {QStringLiteral("object"), QStringLiteral("model")},
                                {QStringLiteral("created"), 1700000000},
                                {QStringLiteral("owned_by"), QStringLiteral("mock")}});
    return compact(QJsonObject{{QStringLiteral("object"), QStringLiteral("list")},
                               {QStringLiteral("data"), data}});
}

QByteArray MockLlmServer::anthropicModelList(const QStringList& ids) {
    QJsonArray data;
    for (const QString& id : ids)
        data.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("model")},
                                {QStringLiteral("id"), id},
                                {QStringLiteral("display_name"), id},
                                {QStringLiteral("created_at"), "2025-01-01T00:00:00Z"}});
    // An empty list has null ids at both ends, and has_more tells a client not to ask for another
    // page.
    return compact(QJsonObject{
        {QStringLiteral("data"), data},
        {QStringLiteral("has_more"), false},
        {QStringLiteral("first_id"), ids.isEmpty() ? QJsonValue() : QJsonValue(ids.first())},
        {QStringLiteral("last_id"), ids.isEmpty() ? QJsonValue() : QJsonValue(ids.last())}});
}

QByteArray MockLlmServer::openAIAnswer(const QString& text) {
    const QJsonObject message{{QStringLiteral("role"), QStringLiteral("assistant")},
                              {QStringLiteral("content"), text}};
    const QJsonObject choice{{QStringLiteral("index"), 0},
                             {QStringLiteral("message"), message},
                             {QStringLiteral("finish_reason"), QStringLiteral("stop")}};
    return compact(QJsonObject{{QStringLiteral("id"), QStringLiteral("chatcmpl-mock")},
                               {QStringLiteral("object"), QStringLiteral("chat.completion")},
                               {QStringLiteral("model"), QStringLiteral("gpt-4o")},
                               {QStringLiteral("choices"), QJsonArray{choice}}});
}

QByteArray MockLlmServer::anthropicAnswer(const QString& text) {
    // The text sits in a list of typed blocks, where the OpenAI form has a plain string in its
    // message.
    const QJsonObject block{{QStringLiteral("type"), QStringLiteral("text")},
                            {QStringLiteral("text"), text}};
    return compact(QJsonObject{{QStringLiteral("id"), QStringLiteral("msg_mock")},
                               {QStringLiteral("type"), QStringLiteral("message")},
                               {QStringLiteral("role"), QStringLiteral("assistant")},
                               {QStringLiteral("model"), QStringLiteral("claude-3-haiku-20240307")},
                               {QStringLiteral("stop_reason"), QStringLiteral("end_turn")},
                               {QStringLiteral("content"), QJsonArray{block}}});
}

void MockLlmServer::onNewConnection() {
    // One signal may stand for several waiting sockets, so take them until none is left.
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        ++connections;
        open.insert(socket, Connection{});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        // The signal comes from inside the socket's own code, so the socket may only be deleted
        // later. Its deletion also ends the timers and the delayed reply bound to it.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            open.remove(socket);
            socket->deleteLater();
        });
    }
}

// Runs for every piece that arrives and parses the gathered buffer from its start each time, until
// head and body are both complete.
void MockLlmServer::onReadyRead(QTcpSocket* socket) {
    auto it = open.find(socket);
    if (it == open.end())
        return;
    it->buffer += socket->readAll();

    // One request per connection: every answer closes it.
    const qsizetype headEnd = it->buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;
    Request request;
    request.head = it->buffer.left(headEnd);
    const QList<QByteArray> lines = request.head.split('\n');
    // value() gives an empty array where an index would run out of range, so a malformed request
    // line leaves method or path empty. "GET /v1/models HTTP/1.1" gives "GET" and "/v1/models".
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.path = requestLine.value(1);
    qsizetype contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype colon = line.indexOf(':');
        // Skips lines without a colon and lines whose name is empty.
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon);
        const QByteArray value = line.mid(colon + 1).trimmed();
        request.headers.append({name, value});
        // Without this header, or when it is not a number, the length stays 0 and the request
        // counts as complete once its head is.
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            contentLength = value.toLongLong();
    }
    // The 4 is the blank line's "\r\n\r\n". A head of 100 bytes with Content-Length 20 needs 124
    // bytes; until then the next readyRead tries again.
    if (it->buffer.size() < headEnd + 4 + contentLength)
        return;
    request.body = it->buffer.mid(headEnd + 4, contentLength);
    it->buffer.clear();
    // Later bytes must not start a second request on this socket, for instance while a delayed
    // reply is still waiting.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    handle(socket, std::move(request));
}

void MockLlmServer::handle(QTcpSocket* socket, Request request) {
    // Comes before recording, so control calls neither show up among the requests nor use up a
    // queued reply. They do add to the connection count.
    if (request.path == "/__control" || request.path == "/__requests") {
        handleControl(socket, request);
        return;
    }
    record(request);
    // Chosen on arrival, not when the answer is sent, so queued replies go out to requests in the
    // order these came in, whatever the delays.
    const Reply reply = queued.isEmpty() ? defaultReply : queued.takeFirst();
    if (reply.delayMs > 0) {
        // With the socket as context, the answer is dropped if the client has gone and the socket
        // was deleted. Request and reply are captured by value because both end with this call.
        QTimer::singleShot(reply.delayMs, socket,
                           [this, socket, request, reply] { respond(socket, request, reply); });
        return;
    }
    respond(socket, request, reply);
}

void MockLlmServer::handleControl(QTcpSocket* socket, const Request& request) {
    if (request.path == "/__requests") {
        QJsonArray list;
        for (const Request& r : std::as_const(recorded))
            list.append(r.toJson());
        writeResponse(socket, 200, "application/json",
                      QJsonDocument(list).toJson(QJsonDocument::Compact), false);
        return;
    }
    const auto fail = [socket](const char* why) {
        writeResponse(socket, 400, "application/json",
                      compact(QJsonObject{{QStringLiteral("error"), QLatin1String(why)}}), false);
    };
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(request.body, &error);
    if (request.method != "POST" || !doc.isObject())
        return fail("POST a JSON object");
    const QJsonObject o = doc.object();
    // Handled before the other fields, so one POST can clear the old state and set the new:
    // {"reset":true,"answer":"Hi"} leaves "Hi" as the answer.
    if (o.value(QLatin1String("reset")).toBool())
        reset();
    if (o.value(QLatin1String("answer")).isString())
        answer = o.value(QLatin1String("answer")).toString();
    if (o.value(QLatin1String("models")).isArray()) {
        QStringList ids;
        for (const QJsonValue& v : o.value(QLatin1String("models")).toArray())
            ids << v.toString();
        modelIds = ids;
    }
    if (o.contains(QLatin1String("default"))) {
        const auto reply = Reply::fromJson(o.value(QLatin1String("default")).toObject());
        if (!reply)
            return fail("bad default reply");
        defaultReply = *reply;
    }
    const QJsonValue next = o.value(QLatin1String("next"));
    // Accepts one object or a list of them; anything else, a missing field included, queues
    // nothing.
    const QJsonArray nextList = next.isArray()    ? next.toArray()
                                : next.isObject() ? QJsonArray{next}
                                                  : QJsonArray{};
    for (const QJsonValue& v : nextList) {
        // Entries take effect one by one: when the third is bad, the client gets 400 and the first
        // two are already queued.
        const auto reply = Reply::fromJson(v.toObject());
        if (!reply)
            return fail("bad next reply");
        queued.append(*reply);
    }
    writeResponse(socket, 200, "application/json", R"({"ok":true})", false);
}

void MockLlmServer::respond(QTcpSocket* socket, const Request& request, const Reply& reply) {
    // Nothing is written and the socket stays open, so the client waits until it gives up by
    // itself.
    if (reply.mode == Mode::Hang)
        return;
    int status = reply.status;
    QByteArray body;
    QString text = answer;
    // The modes here change only the answer text, which a fixed body later overrides. The size is
    // widened before multiplying; 2 megabytes make 2 * 1024 * 1024 = 2097152 letters.
    if (reply.mode == Mode::Huge)
        text = QString(qsizetype(reply.megabytes) * 1024 * 1024, QLatin1Char('a'));
    else if (reply.mode == Mode::Empty)
        text.clear();
    else if (reply.mode == Mode::EchoKey)
        text = QStringLiteral("Your key is ") + QString::fromUtf8(requestKey(request));
    const bool anthropicPath = endsWithPath(request.path, "/messages");
    const bool streamAsked =
        QJsonDocument::fromJson(request.body).object().value(QLatin1String("stream")).toBool();
    // A fixed body, a status outside 2xx and the modes that cut or withhold the body need a plain
    // response even when a stream was asked for. Trickle is not among them: on a streaming request
    // the pace comes from chunkMs, not trickleMs.
    if (!reply.body && !reply.ignoreStream && streamAsked && status >= 200 && status < 300 &&
        reply.mode != Mode::CloseMidAnswer && reply.mode != Mode::HeadersOnly &&
        (anthropicPath || endsWithPath(request.path, "/chat/completions"))) {
        streamAnswer(socket, anthropicPath, text, reply);
        return;
    }
    // A fixed body goes out on every path, known or not, with the reply's own status.
    if (reply.body) {
        body = *reply.body;
    } else if (anthropicPath) {
        // Under any version: services write theirs as they like ("/v1beta/openai").
        body = anthropicAnswer(text);
    } else if (endsWithPath(request.path, "/chat/completions")) {
        body = openAIAnswer(text);
    } else if (request.method == "GET" && endsWithPath(request.path, "/models")) {
        // Both services list models under the same path, so the version header that Anthropic
        // clients send decides the form.
        body = request.header("anthropic-version") ? anthropicModelList(modelIds)
                                                   : openAIModelList(modelIds);
    } else {
        // Replaces whatever status the reply asked for.
        status = 404;
        body = R"({"error":{"message":"Unknown path","type":"invalid_request_error"}})";
    }
    const Send send = reply.mode == Mode::CloseMidAnswer ? Send::half
                      : reply.mode == Mode::HeadersOnly  ? Send::none
                      : reply.mode == Mode::Trickle      ? Send::trickle
                                                         : Send::whole;
    writeResponse(socket, status, reply.contentType, body, send, reply.headers, reply.contentLength,
                  reply.trickleMs);
}

void MockLlmServer::writeResponse(QTcpSocket* socket, int status, const QByteArray& contentType,
                                  const QByteArray& body, bool cutOff,
                                  const QList<QPair<QByteArray, QByteArray>>& headers) {
    // The pace of 0 is never read, since neither half nor whole uses it.
    writeResponse(socket, status, contentType, body, cutOff ? Send::half : Send::whole, headers,
                  true, 0);
}

void MockLlmServer::writeResponse(QTcpSocket* socket, int status, const QByteArray& contentType,
                                  const QByteArray& body, Send send,
                                  const QList<QPair<QByteArray, QByteArray>>& headers,
                                  bool withLength, int trickleMs) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) +
                      "\r\nContent-Type: " + contentType;
    // Gives the full size even when only half the body or none follows, which is how a client can
    // tell that the answer was cut off. Left out, only the close marks the end.
    if (withLength)
        head += "\r\nContent-Length: " + QByteArray::number(body.size());
    // Every header line brings its own line end, so the last "\r\n" below forms the blank line
    // that closes the head.
    head += "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers)
        head += name + ": " + value + "\r\n";
    head += "\r\n";
    socket->write(head);
    switch (send) {
    case Send::none:
        socket->flush();
        return; // the connection stays open, silent
    case Send::trickle: {
        socket->flush();
        // Owned by the socket, so a client that gives up stops the drip.
        auto* drip = new QTimer(socket);
        // The count is shared through a pointer because the lambda outlives this call and, not
        // being mutable, could not change a copy of its own.
        auto sent = std::make_shared<qsizetype>(0);
        QObject::connect(drip, &QTimer::timeout, socket, [socket, drip, body, sent] {
            // The close takes a tick of its own: 3 bytes at 100 ms leave at 100, 200 and 300 ms,
            // and the connection closes at 400.
            if (*sent >= body.size()) {
                drip->stop();
                socket->disconnectFromHost();
                return;
            }
            socket->write(body.mid(*sent, 1));
            socket->flush();
            ++*sent;
        });
        drip->start(trickleMs);
        return;
    }
    case Send::half:
        // Rounds down, so of 101 bytes 50 are sent.
        socket->write(body.left(body.size() / 2));
        break;
    case Send::whole:
        socket->write(body);
        break;
    }
    // Closes once everything written has left, so a cut-off answer still
    // delivers its first half before the end of the stream.
    socket->disconnectFromHost();
}

// One server-sent event, ended by the blank line. Compact JSON escapes line breaks in the text, so
// the data stays on a single line.
QByteArray MockLlmServer::openAIStreamEvent(const QString& text) {
    const QJsonObject delta{{QStringLiteral("content"), text}};
    const QJsonObject choice{{QStringLiteral("index"), 0}, {QStringLiteral("delta"), delta}};
    return "data: " +
           compact(QJsonObject{{QStringLiteral("object"), QStringLiteral("chat.completion.chunk")},
                               {QStringLiteral("choices"), QJsonArray{choice}}}) +
           "\n\n";
}

// Unlike the OpenAI form, each event here is also named, on a line before its data.
QByteArray MockLlmServer::anthropicStreamEvent(const QString& text) {
    const QJsonObject delta{{QStringLiteral("type"), QStringLiteral("text_delta")},
                            {QStringLiteral("text"), text}};
    return "event: content_block_delta\ndata: " +
           compact(QJsonObject{{QStringLiteral("type"), QStringLiteral("content_block_delta")},
                               {QStringLiteral("index"), 0},
                               {QStringLiteral("delta"), delta}}) +
           "\n\n";
}

// Builds the full list of events first, then sends them one by one through sendOne, in a loop or
// on a timer. textSent is kept in step with events, so that one index serves both.
void MockLlmServer::streamAnswer(QTcpSocket* socket, bool anthropic, const QString& text,
                                 const Reply& reply) {
    QList<QByteArray> events;
    QList<qsizetype> textSent; // with each event, the answer's characters sent so far
    if (anthropic)
        events << "event: message_start\ndata: "
                  "{\"type\":\"message_start\",\"message\":{\"id\":\"msg_mock\"}}\n\n";
    for (qsizetype at = 0, step = 0; at < text.size(); at += step) {
        // Counts pieces of text only, so Anthropic's opening event is taken off: with 2, two
        // pieces go out and then the error.
        if (reply.errorAfterChunks >= 0 &&
            events.size() - (anthropic ? 1 : 0) >= reply.errorAfterChunks)
            break;
        // A character outside the BMP is never cut in two.
        step = std::min<qsizetype>(reply.chunkChars, text.size() - at);
        // With chunkChars 1, an emoji made of two UTF-16 units raises step from 1 to 2. The second
        // test keeps step inside the text when it ends in a lone high surrogate.
        if (text.at(at + step - 1).isHighSurrogate() && at + step < text.size())
            ++step;
        const QString piece = text.mid(at, step);
        events << (anthropic ? anthropicStreamEvent(piece) : openAIStreamEvent(piece));
        // Fills in 0 for an opening event, which carries no text. "Hello" in chunks of 2 gives 0,
        // 2, 4, 5 for Anthropic and 2, 4, 5 for OpenAI.
        textSent.resize(events.size() - 1, 0);
        textSent << at + step;
    }
    // The error takes the place of the normal end marker, and is sent even when the text ran out
    // before the count was reached.
    if (reply.errorAfterChunks >= 0) {
        events << (anthropic ? QByteArray("event: error\ndata: {\"type\":\"error\",\"error\":"
                                          "{\"type\":\"overloaded_error\",\"message\":"
                                          "\"Overloaded\"}}\n\n")
                             : QByteArray("data: {\"error\":{\"message\":\"Overloaded\","
                                          "\"type\":\"server_error\"}}\n\n"));
    } else {
        events << (anthropic
                       ? QByteArray("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")
                       : QByteArray("data: [DONE]\n\n"));
    }
    // Has no Content-Length, so the close of the connection ends the body.
    QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                      "Cache-Control: no-cache\r\nConnection: close\r\n";
    for (const auto& [name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    socket->write(head + "\r\n");
    socket->flush();
    const int stallAfter = reply.stallAfterChunks;
    auto next = std::make_shared<qsizetype>(0);
    // The closing event adds no text and repeats the last total, or 0 when no piece was sent.
    textSent.resize(events.size(), textSent.isEmpty() ? 0 : textSent.last());
    // The sending lambda is tied to the socket rather than to this object, hence the guarded
    // pointer, tested before each emit.
    QPointer<MockLlmServer> self(this);
    auto sendOne = [self, socket, events, textSent, next, stallAfter] {
        // Counts events, not pieces of text: with 2, an Anthropic stream falls silent after
        // message_start and one piece, an OpenAI stream after two pieces. Returning false ends the
        // loop or the timer, not the connection.
        if (stallAfter >= 0 && *next >= stallAfter)
            return false; // silent, the connection open
        if (*next >= events.size()) {
            socket->disconnectFromHost();
            return false;
        }
        const qsizetype index = (*next)++;
        socket->write(events.at(index));
        socket->flush();
        // Emitted after the event was written and flushed, so a listener can act at a known point
        // of the stream.
        if (self)
            Q_EMIT self->streamTextSent(textSent.at(index));
        return true;
    };
    // Without a pace, all events are written before this call returns, and the client may receive
    // several in one read.
    if (reply.chunkMs == 0) {
        while (sendOne()) {
        }
        return;
    }
    // The first event does not wait for the timer: three events at 50 ms leave at 0, 50 and 100
    // ms, and the connection closes at 150.
    sendOne();
    // Owned by the socket, so a client that gives up stops the stream.
    auto* pace = new QTimer(socket);
    QObject::connect(pace, &QTimer::timeout, socket, [pace, sendOne] {
        if (!sendOne())
            pace->stop();
    });
    pace->start(reply.chunkMs);
}

void MockLlmServer::record(const Request& request) {
    // Stored before the signal, whose index then finds the request in the list. As handle calls
    // this before any delay, requests that hang are recorded too.
    recorded.append(request);
    if (!recordPath.isEmpty()) {
        // Opened anew and closed for each request, so that a reader of the file sees every line
        // written so far. If it cannot be opened, the request is still kept in memory and
        // announced.
        QFile file(recordPath);
        if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            file.write(QJsonDocument(request.toJson()).toJson(QJsonDocument::Compact) + '\n');
        } else {
            qWarning("mock-llm-server: cannot write %s", qPrintable(recordPath));
        }
    }
    Q_EMIT requestReceived(int(recorded.size() - 1));
}
