// The user's other Wayland programs, for the Wayland clipboard tests:
//   window          a native Qt window (QT_QPA_PLATFORM=wayland), which the
//                   compositor focuses; prints "shown" once it is on screen;
//   x11-window      the same as an X11 window (QT_QPA_PLATFORM=xcb), through
//                   the compositor's XWayland;
//   stalled-owner   takes the clipboard through data-control with a text it
//                   never hands over; prints "owner" once the selection is its;
//   formats TYPE FILE...
//                   copies each TYPE with the bytes of its FILE at once, as a
//                   Qt program or a password manager does; prints "owner" once
//                   the selection is its.
// All run until they are ended.

#include "platform/linux/wayland_pasteboard.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QTextStream>
#include <QTimer>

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
    out << "usage: wayland_client_helper window|stalled-owner|formats" << Qt::endl;
    return 2;
}
