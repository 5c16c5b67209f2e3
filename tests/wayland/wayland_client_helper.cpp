// The user's other Wayland programs, for the Wayland clipboard tests:
//   window          a native Qt window (QT_QPA_PLATFORM=wayland), which the
//                   compositor focuses; prints "shown" once it is on screen;
//   stalled-owner   takes the clipboard through data-control with a text it
//                   never hands over; prints "owner" once the selection is its.
// Both run until they are ended.

#include "platform/linux/wayland_pasteboard.h"

#include <QApplication>
#include <QLabel>
#include <QTextStream>
#include <QTimer>

#include <unistd.h>

int main(int argc, char** argv) {
    const QString mode = argc > 1 ? QString::fromLatin1(argv[1]) : QString();
    QTextStream out(stdout);
    if (mode == QLatin1String("window")) {
        QApplication app(argc, argv);
        QLabel window(QStringLiteral("A native Wayland window"));
        window.resize(400, 200);
        window.show();
        QTimer::singleShot(0, &window, [&] {
            out << (QGuiApplication::platformName() == QLatin1String("wayland") ? "shown"
                                                                                : "not wayland")
                << Qt::endl;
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
    out << "usage: wayland_client_helper window|stalled-owner" << Qt::endl;
    return 2;
}
