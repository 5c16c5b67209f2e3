// The user's other Wayland programs, for the Wayland clipboard tests:
//   window          a native Qt window (QT_QPA_PLATFORM=wayland), which the
//                   compositor focuses; prints "shown" once it is on screen;
//   x11-window      the same as an X11 window (QT_QPA_PLATFORM=xcb), through
//                   the compositor's XWayland;
//   stalled-owner   takes the clipboard through data-control with a text it
//                   never hands over; prints "owner" once the selection is its;
//   x11-owner FILE  copies FILE's text on X11 through Qt's clipboard, as an
//                   X11 Qt program does; prints "owner" once it has;
//   reader x11|wayland
//                   another program that pastes, for bench/wayland: each line
//                   "expect LENGTH PREFIX" on standard input is answered with
//                   "got NANOSECONDS" (CLOCK_MONOTONIC) once the clipboard's
//                   text is LENGTH bytes of UTF-8 starting with PREFIX, read
//                   whole whenever the clipboard changes (X11: through Qt's
//                   clipboard; Wayland: through data-control);
//   formats TYPE FILE...
//                   copies each TYPE with the bytes of its FILE at once, as a
//                   Qt program or a password manager does; prints "owner" once
//                   the selection is its.
// All run until they are ended.

#include "platform/linux/wayland_pasteboard.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const QString mode = argc > 1 ? QString::fromLatin1(argv[1]) : QString();
    QTextStream out(stdout);
    if (mode == QLatin1String("window") || mode == QLatin1String("x11-window")) {
        const bool x11 = mode == QLatin1String("x11-window");
        QApplication app(argc, argv);
        QLabel window(x11 ? QStringLiteral("An X11 window")
                          : QStringLiteral("A native Wayland window"));
        window.setWindowTitle(x11 ? QStringLiteral("nuvrel-test-x11-window")
                                  : QStringLiteral("nuvrel-test-wayland-window"));
        window.resize(400, 200);
        window.show();
        QTimer::singleShot(0, &window, [&] {
            const bool right =
                QGuiApplication::platformName() == QLatin1String(x11 ? "xcb" : "wayland");
            out << (right ? "shown" : "on another platform") << Qt::endl;
        });
        return app.exec();
    }
    if (mode == QLatin1String("stalled-owner")) {
        QCoreApplication app(argc, argv);
        QString whyNot;
        auto pasteboard = WaylandPasteboard::connectTo({}, &whyNot);
        if (!pasteboard) {
            out << whyNot << Qt::endl;
            return 1;
        }
        pasteboard->setString(QStringLiteral("never handed over"));
        // The selection is this program's once the compositor says so.
        if (pasteboard->string() != QStringLiteral("never handed over"))
            return 1;
        out << "owner" << Qt::endl;
        // No event is handled from here on: a reader's request stays unanswered.
        char c;
        while (::read(STDIN_FILENO, &c, 1) > 0) {
        }
        return 0;
    }
    if (mode == QLatin1String("x11-owner") && argc > 2) {
        QApplication app(argc, argv);
        QFile file(QString::fromLocal8Bit(argv[2]));
        if (!file.open(QIODevice::ReadOnly))
            return 1;
        QGuiApplication::clipboard()->setText(QString::fromUtf8(file.readAll()));
        out << "owner" << Qt::endl;
        return app.exec();
    }
    if (mode == QLatin1String("reader")) {
        const bool x11 = argc > 2 && QLatin1String(argv[2]) == QLatin1String("x11");
        QApplication app(argc, argv);
        std::unique_ptr<WaylandPasteboard> wayland;
        if (!x11) {
            QString whyNot;
            wayland = WaylandPasteboard::connectTo({}, &whyNot);
            if (!wayland) {
                out << whyNot << Qt::endl;
                return 1;
            }
        }
        qsizetype length = -1;
        QByteArray prefix;
        const auto check = [&] {
            if (length < 0)
                return;
            const QByteArray text =
                (x11 ? QGuiApplication::clipboard()->text() : wayland->string().value_or(QString()))
                    .toUtf8();
            if (text.size() != length || !text.startsWith(prefix))
                return;
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            out << "got " << qint64(now.tv_sec) * 1000000000 + now.tv_nsec << Qt::endl;
            length = -1;
        };
        if (x11)
            QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, &app,
                             [&](QClipboard::Mode m) {
                                 if (m == QClipboard::Clipboard)
                                     check();
                             });
        else
            QObject::connect(wayland.get(), &WaylandPasteboard::changed, &app,
                             [&](WaylandPasteboard::Selection s) {
                                 if (s == WaylandPasteboard::Selection::clipboard)
                                     check();
                             });
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QByteArray pending;
        QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
            char buffer[4096];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                app.quit();
                return;
            }
            pending.append(buffer, n);
            qsizetype end;
            while ((end = pending.indexOf('\n')) >= 0) {
                const QList<QByteArray> words = pending.left(end).split(' ');
                pending.remove(0, end + 1);
                if (words.size() == 3 && words[0] == "expect") {
                    length = words[1].toLongLong();
                    prefix = words[2];
                    check();
                }
            }
        });
        out << "ready" << Qt::endl;
        return app.exec();
    }
    if (mode == QLatin1String("formats")) {
        QCoreApplication app(argc, argv);
        ClipboardSnapshot formats;
        for (int i = 2; i + 1 < argc; i += 2) {
            QFile file(QString::fromLocal8Bit(argv[i + 1]));
            if (!file.open(QIODevice::ReadOnly))
                return 1;
            formats.formats.append({QString::fromLocal8Bit(argv[i]), file.readAll()});
        }
        QString whyNot;
        auto pasteboard = WaylandPasteboard::connectTo({}, &whyNot);
        if (!pasteboard) {
            out << whyNot << Qt::endl;
            return 1;
        }
        pasteboard->setSnapshot(formats);
        if (!formats.text() || !pasteboard->holdsWrite(*formats.text()))
            return 1;
        out << "owner" << Qt::endl;
        return app.exec();
    }
    out << "usage: wayland_client_helper window|x11-window|stalled-owner|x11-owner|reader|formats"
        << Qt::endl;
    return 2;
}
