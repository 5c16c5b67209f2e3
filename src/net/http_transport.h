#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

// The HTTP exchange itself, behind a few calls in QtCore's types only. Its
// implementation lives in a module of its own, opened with the first request,
// so that QtNetwork and the libraries it pulls in (Kerberos, GSSAPI, libproxy,
// the resolver) are neither loaded nor resident in a program that has not sent
// anything yet.

struct HttpExchange {
    QUrl url;
    QList<std::pair<QByteArray, QByteArray>> headers;
    bool post = false; // else GET
    QByteArray body;
    // Silence allowed between two pieces of the answer.
    int transferTimeoutMs = 60000;
    // The whole exchange, however the answer trickles in; 0 for none.
    int deadlineMs = 0;
    // An answer announced or grown beyond this is refused before it is
    // buffered whole; 0 for no limit.
    qint64 maxAnswerBytes = 0;
    // Ended by cancelExchanges(); a model list fetch is not.
    bool cancellable = false;
    // Called with each piece of the answer as it arrives, with the status
    // and content type known by then (a streamed answer is shown as it
    // grows). The pieces still make up the outcome's body.
    std::function<void(std::optional<int> status, const QByteArray& contentType,
                       QByteArrayView piece)>
        onPiece;
};

struct HttpOutcome {
    // Why the exchange ended early from this side, if it did.
    enum class Ended { no, byDeadline, tooLarge, cancelled, shutDown };
    Ended ended = Ended::no;
    qint64 received = 0;  // with tooLarge: the size announced or reached
    int networkError = 0; // a QNetworkReply::NetworkError value
    QString errorString;
    std::optional<int> status;
    QByteArray body;
};

class HttpTransport {
public:
    using Completion = std::function<void(HttpOutcome)>;

    // Ends the running exchanges, each reported to its completion with
    // Ended::shutDown before this returns.
    virtual ~HttpTransport() = default;

    // `completion` runs exactly once, from the event loop.
    virtual void start(HttpExchange exchange, Completion completion) = 0;
    // Opens the connection a request to `url` would use, without sending.
    virtual void connectAhead(const QUrl& url) = 0;
    // Ends the cancellable exchanges with Ended::cancelled.
    virtual void cancelExchanges() = 0;
};

// Hosts reached without the system's proxy (the loopback ones).
using DirectHostTest = bool (*)(const QString& host);

// The module's one entry point.
extern "C" {
using MakeHttpTransport = HttpTransport* (*)(DirectHostTest direct);
}
inline constexpr const char* makeHttpTransportSymbol = "nuvrel_make_http_transport";

// Opens the module (the first call only) and makes a transport, or says why
// it could not.
std::unique_ptr<HttpTransport> loadHttpTransport(DirectHostTest direct, QString* error);
