// The module opened with the first request: the only code of the program
// that links QtNetwork.
#include "core/provider_protocol.h"
#include "net/http_transport.h"

#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>

#include <memory>

namespace {

namespace ne = nuvrel::networkError;
static_assert(ne::connectionRefused == QNetworkReply::ConnectionRefusedError);
static_assert(ne::remoteHostClosed == QNetworkReply::RemoteHostClosedError);
static_assert(ne::hostNotFound == QNetworkReply::HostNotFoundError);
static_assert(ne::timeout == QNetworkReply::TimeoutError);
static_assert(ne::operationCanceled == QNetworkReply::OperationCanceledError);
static_assert(ne::temporaryNetworkFailure == QNetworkReply::TemporaryNetworkFailureError);
static_assert(ne::networkSessionFailed == QNetworkReply::NetworkSessionFailedError);
static_assert(QNetworkReply::ProxyTimeoutError < ne::firstAnswerError &&
              QNetworkReply::ContentAccessDenied > ne::firstAnswerError);

// System proxy settings for the services; loopback endpoints are always
// reached directly, so a plain-HTTP request to a local server never travels
// to a proxy elsewhere.
class DirectHostProxyFactory : public QNetworkProxyFactory {
public:
    explicit DirectHostProxyFactory(DirectHostTest test) : direct(test) {}
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
        if (direct && direct(query.peerHostName()))
            return {QNetworkProxy(QNetworkProxy::NoProxy)};
        return QNetworkProxyFactory::systemProxyForQuery(query);
    }

private:
    DirectHostTest direct;
};

// Kept on each reply until it finishes.
constexpr const char* cancellableProperty = "nuvrelCancellable";
constexpr const char* endedProperty = "nuvrelEnded";
constexpr const char* receivedProperty = "nuvrelReceived";

constexpr qint64 readAheadBytes = 256 * 1024;

void endEarly(QNetworkReply* reply, HttpOutcome::Ended why, qint64 received = 0) {
    if (!reply->isRunning() || reply->property(endedProperty).isValid())
        return;
    reply->setProperty(endedProperty, int(why));
    reply->setProperty(receivedProperty, received);
    reply->abort();
}

class QtHttpTransport final : public HttpTransport {
public:
    explicit QtHttpTransport(DirectHostTest direct) {
        network.setProxyFactory(new DirectHostProxyFactory(direct));
    }

    ~QtHttpTransport() override {
        // abort() finishes each reply at once, which reports it.
        const QList<QNetworkReply*> replies = network.findChildren<QNetworkReply*>();
        for (QNetworkReply* reply : replies)
            endEarly(reply, HttpOutcome::Ended::shutDown);
    }

    void start(HttpExchange exchange, Completion completion) override {
        QNetworkRequest request(exchange.url);
        request.setTransferTimeout(exchange.transferTimeoutMs);
        // A redirect elsewhere would carry the key to a host nobody chose.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::SameOriginRedirectPolicy);
        for (const auto& [name, value] : std::as_const(exchange.headers))
            request.setRawHeader(name, value);

        QNetworkReply* reply =
            exchange.post ? network.post(request, exchange.body) : network.get(request);
        // Qt reads no further ahead than its small buffer; the answer is
        // taken from there piece by piece and counted, so no more than the
        // limit and one piece is ever held.
        reply->setReadBufferSize(readAheadBytes);
        reply->setProperty(cancellableProperty, exchange.cancellable);
        if (exchange.deadlineMs > 0) {
            // The transfer timeout starts again with every byte, so a server
            // that trickles would keep the exchange going for ever; this
            // does not.
            auto* deadline = new QTimer(reply);
            deadline->setSingleShot(true);
            deadline->setTimerType(Qt::CoarseTimer);
            QObject::connect(deadline, &QTimer::timeout, reply,
                             [reply] { endEarly(reply, HttpOutcome::Ended::byDeadline); });
            deadline->start(exchange.deadlineMs);
        }
        const qint64 limit = exchange.maxAnswerBytes;
        auto refuseIfTooLarge = [reply, limit](qint64 size) {
            if (limit > 0 && size > limit)
                endEarly(reply, HttpOutcome::Ended::tooLarge, size);
        };
        // The announced size first, so an answer too large is refused
        // before any of it is kept; then what has come, for an answer
        // without one.
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, refuseIfTooLarge] {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid())
                refuseIfTooLarge(length.toLongLong());
        });
        auto answer = std::make_shared<QByteArray>();
        QObject::connect(
            reply, &QNetworkReply::readyRead, reply,
            [reply, answer, refuseIfTooLarge, onPiece = std::move(exchange.onPiece)] {
                if (reply->property(endedProperty).isValid())
                    return;
                // Straight into the answer: a piece read on its
                // own would be one more megabyte of fresh pages.
                const qint64 available = reply->bytesAvailable();
                const qsizetype had = answer->size();
                if (available > 0) {
                    answer->resize(had + available);
                    const qint64 got = reply->read(answer->data() + had, available);
                    answer->truncate(had + std::max<qint64>(got, 0));
                }
                refuseIfTooLarge(answer->size());
                if (onPiece && answer->size() > had && !reply->property(endedProperty).isValid()) {
                    const QVariant status =
                        reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                    onPiece(status.isValid() ? std::optional<int>(status.toInt()) : std::nullopt,
                            reply->header(QNetworkRequest::ContentTypeHeader).toByteArray(),
                            QByteArrayView(*answer).sliced(had));
                }
            });
        QObject::connect(reply, &QNetworkReply::finished, &network,
                         [reply, answer, completion = std::move(completion)] {
                             reply->deleteLater();
                             HttpOutcome outcome;
                             outcome.ended =
                                 HttpOutcome::Ended(reply->property(endedProperty).toInt());
                             outcome.received = reply->property(receivedProperty).toLongLong();
                             outcome.networkError = int(reply->error());
                             outcome.errorString = reply->errorString();
                             const QVariant status =
                                 reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                             if (status.isValid())
                                 outcome.status = status.toInt();
                             if (outcome.ended == HttpOutcome::Ended::no) {
                                 answer->append(reply->readAll());
                                 outcome.body = std::move(*answer);
                             }
                             completion(std::move(outcome));
                         });
    }

    void connectAhead(const QUrl& url) override {
        if (url.scheme() == QLatin1String("https")) {
            // The protocols a request offers, so that it finds this connection.
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            config.setAllowedNextProtocols(
                {QSslConfiguration::ALPNProtocolHTTP2, QSslConfiguration::NextProtocolHttp1_1});
            network.connectToHostEncrypted(url.host(), url.port(443), config);
        } else {
            network.connectToHost(url.host(), url.port(80));
        }
    }

    void cancelExchanges() override {
        const QList<QNetworkReply*> replies = network.findChildren<QNetworkReply*>();
        for (QNetworkReply* reply : replies)
            if (reply->property(cancellableProperty).toBool())
                endEarly(reply, HttpOutcome::Ended::cancelled);
    }

private:
    QNetworkAccessManager network;
};

} // namespace

extern "C" Q_DECL_EXPORT HttpTransport* nuvrel_make_http_transport(DirectHostTest direct) {
    return new QtHttpTransport(direct);
}
