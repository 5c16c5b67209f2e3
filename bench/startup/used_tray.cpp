// The floor for memory after use: minimal_tray.cpp, and on SIGUSR1 the least
// a tray program does for one processing run: the clipboard text posted to
// a server with QNetworkAccessManager, the answer's body written to the
// clipboard, and one notification shown through the desktop's notification
// server (org.freedesktop.Notifications), as Nuvrel shows its own.
//
//   used_tray URL      (the POST goes to URL)

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include <csignal>
#include <memory>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

void notify(const QString& summary, const QString& body) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    call << QStringLiteral("used_tray") << 0u << QString() << summary << body << QStringList()
         << QVariantMap() << -1;
    QDBusConnection::sessionBus().send(call);
}

} // namespace

int main(int argc, char** argv) {
    // Blocked before any thread starts, so only the signalfd sees it.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc < 2)
        return 2;
    const QUrl url(QString::fromLocal8Bit(argv[1]));

    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(QColor(255, 215, 0));
        painter.drawEllipse(5, 1, 12, 20);
    }
    QMenu menu;
    menu.addAction(QStringLiteral("Quit"), &app, &QCoreApplication::quit);
    QSystemTrayIcon tray{QIcon(pixmap)};
    tray.setContextMenu(&menu);
    tray.show();

    std::unique_ptr<QNetworkAccessManager> network;
    const int fd = signalfd(-1, &usr1, SFD_CLOEXEC);
    QSocketNotifier signalled(fd, QSocketNotifier::Read);
    QObject::connect(&signalled, &QSocketNotifier::activated, &app, [&] {
        signalfd_siginfo info{};
        if (::read(fd, &info, sizeof info) != sizeof info)
            return;
        // Made at first use, as a program that starts lean makes it.
        if (!network)
            network = std::make_unique<QNetworkAccessManager>();
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply* reply =
            network->post(request, QGuiApplication::clipboard()->text().toUtf8());
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply] {
            QGuiApplication::clipboard()->setText(QString::fromUtf8(reply->readAll()));
            notify(QStringLiteral("Text Enhanced"),
                   QStringLiteral("The answer is on the clipboard."));
            reply->deleteLater();
        });
    });
    return QApplication::exec();
}
