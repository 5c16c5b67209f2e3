// The floor for the clipboard side of a processing run: the least a Qt
// program does to read the clipboard text, hand it to a server and put the
// server's answer back on the clipboard. No JSON, no log, no feedback.
//
//   clipboard_floor PORT
//
// Each line "go" on standard input starts one exchange: the clipboard text
// (read once through QClipboard) goes to 127.0.0.1:PORT as the body of a
// POST; the body of the answer (plain UTF-8) is written to the clipboard.

#include <QClipboard>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTcpSocket>

#include <unistd.h>

namespace {

void exchange(quint16 port) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QByteArray body = clipboard->text().toUtf8();

    auto* socket = new QTcpSocket;
    auto received = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::connected, socket, [socket, body] {
        socket->write("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n");
        socket->write(body);
    });
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, received, clipboard] {
        *received += socket->readAll();
        const qsizetype end = received->indexOf("\r\n\r\n");
        if (end < 0)
            return;
        qsizetype length = -1;
        for (const QByteArray& line : received->left(end).split('\n'))
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        if (length < 0 || received->size() < end + 4 + length)
            return;
        clipboard->setText(QString::fromUtf8(received->constData() + end + 4, length));
        received->clear();
        socket->disconnectFromHost();
    });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->connectToHost(QStringLiteral("127.0.0.1"), port);
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const auto port = quint16(QByteArray(argv[1]).toUInt());

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char chunk[256];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(chunk, n);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            pending.remove(0, end + 1);
            exchange(port);
        }
    });
    // Ready to take a line once the event loop runs.
    ::write(STDOUT_FILENO, "ready\n", 6);
    return QGuiApplication::exec();
}
