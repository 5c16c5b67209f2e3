#pragma once

// Shared by the tray tests on a real X server.

#include "fakes/desktop_support.h"
#include "platform/linux/tray_status_item.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdlib>

namespace tray_support {

inline xcb_connection_t* connection() {
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

inline QImage glyph() {
    QImage image(18, 18, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawEllipse(QRectF(2, 2, 14, 14));
    return image;
}

inline Menu menu() {
    auto item = [](const char* title, MenuAction action) {
        MenuItem i;
        i.title = QString::fromUtf8(title);
        i.action = action;
        return i;
    };
    MenuItem quit = item("Quit", MenuAction::terminate);
    quit.keyEquivalent = QStringLiteral("q");
    return Menu{{item("Process Clipboard (Not Set)", MenuAction::processClipboardText),
                 MenuItem::separatorItem(), item("About Nuvrel", MenuAction::showAbout), quit}};
}

// The X windows of trayer.
inline QList<xcb_window_t> trayerWindows() {
    const desktop_support::Finished f = desktop_support::run(
        QStringLiteral("xdotool"),
        {QStringLiteral("search"), QStringLiteral("--class"), QStringLiteral("trayer")}, {}, 10000);
    QList<xcb_window_t> ids;
    for (const QByteArray& line : f.out.split('\n')) {
        if (!line.trimmed().isEmpty())
            ids << line.trimmed().toUInt();
    }
    return ids;
}

// The window Qt docks into the XEmbed tray.
inline QWidget* dockedWidget() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String("QSystemTrayIconSys"))
            return w;
    }
    return nullptr;
}

// True when `window` has been reparented into one of `containers`.
inline bool isInside(xcb_window_t window, const QList<xcb_window_t>& containers) {
    xcb_window_t current = window;
    for (int depth = 0; depth < 16; ++depth) {
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(connection(), xcb_query_tree(connection(), current), nullptr);
        if (!tree)
            return false;
        const xcb_window_t parent = tree->parent;
        const xcb_window_t root = tree->root;
        std::free(tree);
        if (containers.contains(parent))
            return true;
        if (parent == root || parent == XCB_WINDOW_NONE)
            return false;
        current = parent;
    }
    return false;
}

// Where the X server has the docked icon, in root coordinates.
inline QRect xGeometry(QWidget* w) {
    const auto window = static_cast<xcb_window_t>(w->winId());
    xcb_connection_t* c = connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* at = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0),
                                               nullptr);
    auto* size = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    QRect r;
    if (at && size)
        r = QRect(at->dst_x, at->dst_y, size->width, size->height);
    std::free(at);
    std::free(size);
    return r;
}

// Docked in trayer, and Qt knows where: clicks can aim at the icon.
inline bool isDocked(TrayStatusItem& tray) {
    QWidget* w = dockedWidget();
    if (!w || !isInside(static_cast<xcb_window_t>(w->winId()), trayerWindows()))
        return false;
    const QRect there = xGeometry(w);
    return there.isValid() && tray.trayIcon()->geometry() == there;
}

// Starts the test desktop's tray (see scripts/test-desktop.sh), on a panel of
// colour `tint` ("0xRRGGBB") when one is given, and waits until it takes icons.
inline bool startTray(QProcess& trayer, const QString& tint = {}) {
    QStringList args{QStringLiteral("--tray")};
    if (!tint.isEmpty())
        args << tint;
    trayer.start(qEnvironmentVariable("NUVREL_TEST_DESKTOP"), args);
    return trayer.waitForStarted(10000);
}

inline void stopTray(QProcess& trayer) {
    if (trayer.state() == QProcess::NotRunning)
        return;
    trayer.terminate();
    trayer.waitForFinished(10000);
}

using desktop_support::xdotool;

inline void clickAt(QPoint p, int button) {
    xdotool({QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y()),
             QStringLiteral("click"), QString::number(button)});
}

} // namespace tray_support
