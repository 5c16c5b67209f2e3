/*
 * Plays the server side of one exchange per connection, driven by Qt signals. Incoming bytes
 * gather per socket in buffers until a request is complete; it is then recorded and, depending on
 * the two flags, dropped, answered or put in held until release(). The flags are looked at when
 * the request completes, but status and answerBody only when the answer is written, so a test can
 * still change them for a held request.
 */
#pragma once

// A minimal HTTP/1.1 server on 127.0.0.1 for the run's real exchanges: it
// records each request and answers with a fixed status and body, optionally
// only when the test releases the answer.

#include <QByteArray>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

struct RecordedRequest {
    QByteArray method;
    QByteArray path;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

class LocalLlmServer : public QObject {
public:
    int status = 200;
    QByteArray answerBody;
    bool holdAnswers = false; // answer only on release()
    bool closeWithoutAnswer = false;
    QList<RecordedRequest> requests;

    LocalLlmServer() {
        QObject::connect(&server, &QTcpServer::newConnection, this, [this] { accept(); });
        // Port 0 lets the system pick a free port, which port() and baseUrl() then report.
        server.listen(QHostAddress::LocalHost, 0);
    }

    quint16 port() const { return server.serverPort(); }
    QByteArray baseUrl() const { return "http://127.0.0.1:" + QByteArray::number(port()); }

    static QByteArray openAIAnswer(const QString& content) {
        const QJsonObject message{{"role", "assistant"}, {"content", content}};
        const QJsonObject choice{{"message", message}};
        return QJsonDocument(QJsonObject{{"choices", QJsonArray{choice}}})
            .toJson(QJsonDocument::Compact);
    }

    // Answers every request held so far.
    void release() {
        // The list is copied and emptied before anything is answered, so each held request is
        // answered once. A socket deleted meanwhile reads as null through its QPointer and is
        // skipped.
        const auto pending = held;
        held.clear();
        for (const auto& socket : pending)
            if (socket)
                answer(socket);
    }
    int heldCount() const { return static_cast<int>(held.size()); }

private:
    QTcpServer server;
    QMap<QTcpSocket*, QByteArray> buffers;
    QList<QPointer<QTcpSocket>> held;

    void accept() {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, this,
                             [this, socket] { read(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            // The pointer serves only as a map key here; without the removal, a later socket at
            // the same address would inherit leftover bytes.
            QObject::connect(socket, &QObject::destroyed, this,
                             [this, socket] { buffers.remove(socket); });
        }
    }

    void read(QTcpSocket* socket) {
        QByteArray& buffer = buffers[socket];
        buffer += socket->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        RecordedRequest request;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                       lines[i].mid(colon + 1).trimmed());
        }
        // A missing or non-numeric length counts as 0, so such a request ends with its headers.
        const qsizetype length = request.headers.value("content-length", "0").toLongLong();
        // The body may arrive in later reads: with the blank line found at offset 50 and a length
        // of 10, the request is complete at 64 bytes.
        if (buffer.size() < end + 4 + length)
            return;
        request.body = buffer.mid(end + 4, length);
        buffer.clear();
        requests.append(request);
        if (closeWithoutAnswer) {
            socket->abort();
            return;
        }
        if (holdAnswers)
            held.append(socket);
        else
            answer(socket);
    }

    void answer(QTcpSocket* socket) {
        QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\n";
        response += "Content-Type: application/json\r\n";
        response += "Content-Length: " + QByteArray::number(answerBody.size()) + "\r\n";
        response += "Connection: close\r\n\r\n";
        response += answerBody;
        socket->write(response);
        // Closes only once the queued bytes are written; the disconnected signal then has the
        // socket deleted.
        socket->disconnectFromHost();
    }
};
