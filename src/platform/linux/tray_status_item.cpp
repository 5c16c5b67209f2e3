#include "platform/linux/tray_status_item.h"

#include "core/log.h"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QIconEngine>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace {

// Without word from the tray, the glyph has to read on any panel: a light
// shape inside a dark rim shows on dark and on light ground alike.
const QColor glyphFill(0xf6, 0xf6, 0xf6);
const QColor glyphRim(0x18, 0x18, 0x18);

// The template's shape (its alpha) in one colour.
QImage shapeIn(const QImage& shape, const QColor& colour) {
    QImage out(shape.size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(colour);
    QPainter painter(&out);
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    painter.drawImage(0, 0, shape);
    return out;
}

QImage rimmed(const QImage& shape) {
    // The rim is the shape grown by a ninth of its width (2 px at the
    // tray's 18 px): thick enough to carry the contrast on a light panel.
    const qreal radius = std::max(1.0, shape.width() / 9.0);
    QImage grown(shape.size(), QImage::Format_ARGB32_Premultiplied);
    grown.fill(Qt::transparent);
    QPainter painter(&grown);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    for (int step = 0; step < 16; ++step) {
        const qreal angle = step * std::numbers::pi / 8;
        for (const qreal r : {radius, radius / 2})
            painter.drawImage(QPointF(r * std::cos(angle), r * std::sin(angle)), shape);
    }
    painter.end();
    QImage out = shapeIn(grown, glyphRim);
    QPainter fill(&out);
    fill.drawImage(0, 0, shapeIn(shape, glyphFill));
    return out;
}

// The XEmbed tray of the default screen, if one runs.
struct XEmbedTray {
    xcb_connection_t* connection = nullptr;
    xcb_window_t manager = XCB_WINDOW_NONE;
    xcb_atom_t colours = XCB_ATOM_NONE; // _NET_SYSTEM_TRAY_COLORS
};

std::optional<XEmbedTray> xembedTray() {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return std::nullopt;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c)
        return std::nullopt;
    int screen = 0;
    char* host = nullptr;
    int display = 0;
    if (xcb_parse_display(nullptr, &host, &display, &screen) == 0)
        screen = 0;
    std::free(host);
    auto atom = [c](const QByteArray& name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.constData()),
            nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    };
    XEmbedTray tray;
    tray.connection = c;
    const xcb_atom_t selection = atom("_NET_SYSTEM_TRAY_S" + QByteArray::number(screen));
    tray.colours = atom("_NET_SYSTEM_TRAY_COLORS");
    if (selection == XCB_ATOM_NONE || tray.colours == XCB_ATOM_NONE)
        return std::nullopt;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    tray.manager = owner ? owner->owner : xcb_window_t(XCB_WINDOW_NONE);
    std::free(owner);
    if (tray.manager == XCB_WINDOW_NONE)
        return std::nullopt;
    return tray;
}

// The foreground colour the tray asks its icons to use, when it sets one.
std::optional<QColor> foregroundOf(const XEmbedTray& tray) {
    xcb_connection_t* c = tray.connection;
    xcb_get_property_reply_t* property = xcb_get_property_reply(
        c, xcb_get_property(c, 0, tray.manager, tray.colours, XCB_ATOM_CARDINAL, 0, 12), nullptr);
    std::optional<QColor> foreground;
    // Twelve 16-bit channels: foreground, error, warning and success, as RGB.
    if (property && property->format == 32 && property->value_len >= 3) {
        const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(property));
        foreground = QColor::fromRgba64(static_cast<quint16>(v[0]), static_cast<quint16>(v[1]),
                                        static_cast<quint16>(v[2]));
    }
    std::free(property);
    return foreground;
}

// A picture that also carries an icon-theme name. StatusNotifierItem hosts are
// given the name (and draw the theme's icon in their own colours); anything
// that paints the icon itself, the XEmbed tray among them, gets the picture.
class NamedPixmapEngine : public QIconEngine {
public:
    NamedPixmapEngine(QString name, QPixmap pixmap)
        : name(std::move(name)), picture(std::move(pixmap)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        painter->drawPixmap(rect, picture);
    }
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        // Like a plain pixmap icon: never larger than the picture.
        const QSize own = logicalSize();
        return own.width() <= size.width() && own.height() <= size.height()
                   ? own
                   : own.scaled(size, Qt::KeepAspectRatio);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
        if (picture.size() == size)
            return picture;
        return picture.scaled(picture.size().scaled(size, Qt::KeepAspectRatio),
                              Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {logicalSize()}; }
    QString iconName() override { return name; }
    bool isNull() override { return picture.isNull(); }
    QString key() const override { return QStringLiteral("NamedPixmapEngine"); }
    QIconEngine* clone() const override { return new NamedPixmapEngine(name, picture); }

private:
    QSize logicalSize() const { return (picture.deviceIndependentSize()).toSize(); }

    QString name;
    QPixmap picture;
};

// A menu-bar key equivalent is a character pressed with the command key; an
// upper-case letter adds Shift. Here the command key is Ctrl.
QKeySequence keySequenceFor(const QString& equivalent) {
    if (equivalent.size() != 1)
        return {};
    const QChar c = equivalent.at(0);
    if (c.isLetter() && c.isUpper())
        return QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier,
                                            static_cast<Qt::Key>(c.unicode())));
    return QKeySequence(
        QKeyCombination(Qt::ControlModifier, static_cast<Qt::Key>(c.toUpper().unicode())));
}

} // namespace

TrayStatusItem::TrayStatusItem(QObject* parent)
    : QObject(parent), tray(new QSystemTrayIcon(this)), menuWidget(std::make_unique<QMenu>()) {
    tray->setToolTip(QStringLiteral("Nuvrel"));
    tray->setContextMenu(menuWidget.get());
    connect(tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        // The XEmbed tray opens the menu only on a right click; a menu-only
        // program opens it on a left click too. A StatusNotifierItem host
        // (which reports no geometry) shows the menu itself.
        if (r == QSystemTrayIcon::Trigger && tray->geometry().isValid() && !menuWidget->isVisible())
            menuWidget->popup(QCursor::pos());
    });
    trayPoll.setInterval(2000);
    connect(&trayPoll, &QTimer::timeout, this, &TrayStatusItem::lookForTray);
}

TrayStatusItem::~TrayStatusItem() {
    if (filtering && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
    trayPoll.stop();
    delete tray;
    tray = nullptr;
}

void TrayStatusItem::install() {
    if (installed)
        return;
    installed = true;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        nuvrel::logLine(QStringLiteral(
            "No system tray found: Nuvrel keeps running (shortcuts and remote commands still "
            "work) and shows its icon when a tray appears"));
        trayPoll.start();
    }
    showIfReady();
}

bool TrayStatusItem::hasButton() const {
    return installed;
}

void TrayStatusItem::lookForTray() {
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    trayPoll.stop();
    nuvrel::logLine(QStringLiteral("System tray found: showing the Nuvrel icon"));
    // Qt docks an XEmbed icon that already has its window by itself; one
    // shown with no window at all (no geometry) has to be shown again.
    if (tray->isVisible() && !tray->geometry().isValid())
        tray->hide();
    // The new tray may ask for its own colours.
    compose();
    showIfReady();
}

void TrayStatusItem::showIfReady() {
    // Shown without an icon the tray would hold an empty slot.
    if (installed && !composed.isNull() && !tray->isVisible()) {
        tray->show();
        // The request to dock would otherwise wait in the X output buffer
        // until the rest of the start is done and the event loop flushes it.
        if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
            if (xcb_connection_t* c = x11->connection())
                xcb_flush(c);
    }
}

void TrayStatusItem::setImage(const QImage& i, bool t) {
    image = i;
    isTemplate = t;
    compose();
}

void TrayStatusItem::setContentTintColor(std::optional<QColor> c) {
    tint = c;
    compose();
}

void TrayStatusItem::setTemplateIconName(const QString& name) {
    if (name != templateIconName)
        nameInTheme.reset();
    templateIconName = name;
    compose();
}

double TrayStatusItem::alphaValue() const {
    return alpha;
}

void TrayStatusItem::setAlphaValue(double a) {
    alpha = std::clamp(a, 0.0, 1.0);
    compose();
}

void TrayStatusItem::compose() {
    if (image.isNull()) {
        composed = QImage();
        return;
    }
    // Work in device pixels; the result carries the source's pixel ratio.
    QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const qreal ratio = source.devicePixelRatio();
    source.setDevicePixelRatio(1.0);

    QImage out;
    if (isTemplate) {
        // A panel's text colour is not known here (Qt's palette is the
        // application's, not the panel's): the tint, the tray's own
        // foreground, or a glyph that reads on any ground.
        const std::optional<QColor> colour = tint ? tint : trayForeground();
        out = colour ? shapeIn(source, *colour) : rimmed(source);
    } else {
        out = source.copy();
    }
    if (alpha < 1.0) {
        QPainter painter(&out);
        painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        painter.fillRect(out.rect(), QColor(0, 0, 0, qRound(alpha * 255)));
    }
    out.setDevicePixelRatio(ratio);
    composed = out;
    tray->setIcon(trayIconFor(composed));
    showIfReady();
}

std::optional<QColor> TrayStatusItem::trayForeground() {
    const std::optional<XEmbedTray> xembed = xembedTray();
    if (!xembed)
        return std::nullopt;
    if (xembed->manager != watchedTray) {
        // Hear when this tray changes its colours (a theme switch, say). The
        // mask is this connection's, shared with Qt, which watches the same
        // window for the tray going away: add to it, never replace it.
        xcb_connection_t* c = xembed->connection;
        xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
            c, xcb_get_window_attributes(c, xembed->manager), nullptr);
        const uint32_t mask =
            (attributes ? attributes->your_event_mask : 0) | XCB_EVENT_MASK_PROPERTY_CHANGE;
        std::free(attributes);
        xcb_change_window_attributes(c, xembed->manager, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(c);
        watchedTray = xembed->manager;
        trayColoursAtom = xembed->colours;
        if (!filtering) {
            QCoreApplication::instance()->installNativeEventFilter(this);
            filtering = true;
        }
    }
    return foregroundOf(*xembed);
}

bool TrayStatusItem::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t" || watchedTray == 0)
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
        return false;
    const auto* notify = static_cast<const xcb_property_notify_event_t*>(message);
    if (notify->window == watchedTray && notify->atom == trayColoursAtom && isTemplate && !tint)
        QMetaObject::invokeMethod(this, &TrayStatusItem::compose, Qt::QueuedConnection);
    return false;
}

QIcon TrayStatusItem::trayIconFor(const QImage& picture) {
    QPixmap pixmap = QPixmap::fromImage(picture);
    // Only the plain template look is the theme's symbolic icon; a tint, a
    // fade or a coloured look must reach the panel as drawn.
    const bool plainTemplate = isTemplate && !tint && alpha == 1.0;
    if (!plainTemplate || templateIconName.isEmpty())
        return QIcon(pixmap);
    if (nameInTheme == std::nullopt) {
        // The first look-up reads the icon theme's index, which takes
        // milliseconds: not while the icon is on its way to the tray. The
        // panel gets the name a moment later, with a new-icon signal.
        if (!nameCheckPending) {
            nameCheckPending = true;
            QTimer::singleShot(themeLookupDelayMs, this, [this] {
                nameCheckPending = false;
                if (templateIconName.isEmpty() || nameInTheme != std::nullopt)
                    return;
                nameInTheme = QIcon::hasThemeIcon(templateIconName);
                if (*nameInTheme)
                    compose();
            });
        }
        return QIcon(pixmap);
    }
    if (*nameInTheme)
        return QIcon(new NamedPixmapEngine(templateIconName, std::move(pixmap)));
    return QIcon(pixmap);
}

QString TrayStatusItem::menuText(const QString& title) {
    // QAction reads & as a mnemonic marker and a tab as the start of the
    // shortcut column; the titles are plain text.
    QString text = title;
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    text.replace(QLatin1Char('\t'), QLatin1Char(' '));
    return text;
}

// A run retitles the first item and adds or drops "Cancel Request"; making
// the rest anew (the submenus of prompts and languages) would take longer
// than anything else the run does before its request leaves. So the items
// alike at the start and at the end keep their actions, and only those in
// between are made anew.
void TrayStatusItem::setMenu(const Menu& m) {
    const std::vector<MenuItem>& was = model.items;
    const std::vector<MenuItem>& now = m.items;
    size_t head = 0;
    while (head < was.size() && head < now.size() && sameItem(was[head], now[head]))
        ++head;
    size_t tail = 0;
    while (tail < was.size() - head && tail < now.size() - head &&
           sameItem(was[was.size() - 1 - tail], now[now.size() - 1 - tail]))
        ++tail;

    const auto first = topActions.begin() + static_cast<std::ptrdiff_t>(head);
    const auto last = topActions.end() - static_cast<std::ptrdiff_t>(tail);
    for (auto it = first; it != last; ++it) {
        // A submenu takes its action, and its own submenus, with it.
        if (QMenu* sub = QMenu::menuInAction(*it))
            delete sub;
        else
            delete *it;
    }
    QAction* before = tail > 0 ? *last : nullptr;
    std::vector<QAction*> made;
    for (size_t i = head; i < now.size() - tail; ++i)
        made.push_back(addItem(menuWidget.get(), before, now[i], nullptr, {}));
    topActions.insert(topActions.erase(first, last), made.begin(), made.end());
    std::erase_if(submenus, [](const QPointer<QMenu>& sub) { return sub.isNull(); });

    model = m;
    menuSet = true;
}

QAction* TrayStatusItem::addItem(QMenu* target, QAction* before, const MenuItem& item, QAction* top,
                                 const std::vector<int>& below) {
    QAction* action = nullptr;
    if (item.separator) {
        action = new QAction(target);
        action->setSeparator(true);
        target->insertAction(before, action);
    } else if (item.submenu) {
        auto* sub = new QMenu(menuText(item.title), target);
        submenus.emplace_back(sub);
        action = sub->menuAction();
        for (size_t i = 0; i < item.submenu->items.size(); ++i) {
            std::vector<int> path = below;
            path.push_back(static_cast<int>(i));
            addItem(sub, nullptr, item.submenu->items[i], top ? top : action, path);
        }
        target->insertMenu(before, sub);
    } else {
        action = new QAction(menuText(item.title), target);
        if (item.state || item.checkable) {
            action->setCheckable(true);
            action->setChecked(item.state);
        }
        const QKeySequence shortcut = keySequenceFor(item.keyEquivalent);
        if (!shortcut.isEmpty()) {
            action->setShortcut(shortcut);
            action->setShortcutVisibleInContextMenu(true);
        }
        // An item with no action does nothing: shown greyed, as a menu bar does.
        action->setEnabled(item.enabled && item.action != MenuAction::none);
        // Where the item stands is looked up when it is chosen: items may
        // have been added or dropped above it since.
        connect(action, &QAction::triggered, this,
                [this, top = QPointer<QAction>(top ? top : action), below] {
                    if (top)
                        chosen(top, below);
                });
        target->insertAction(before, action);
    }
    return action;
}

const MenuItem* TrayStatusItem::itemAt(const std::vector<int>& path) const {
    const Menu* level = &model;
    const MenuItem* item = nullptr;
    for (int index : path) {
        if (!level || index < 0 || index >= static_cast<int>(level->items.size()))
            return nullptr;
        item = &level->items[static_cast<size_t>(index)];
        level = item->submenu.get();
    }
    return item;
}

void TrayStatusItem::chosen(const QAction* top, const std::vector<int>& below) {
    const auto at = std::find(topActions.begin(), topActions.end(), top);
    if (at == topActions.end())
        return;
    std::vector<int> path{static_cast<int>(at - topActions.begin())};
    path.insert(path.end(), below.begin(), below.end());
    const MenuItem* item = itemAt(path);
    if (!item || !handler)
        return;
    // The handler may rebuild this very menu: let the menu finish first.
    QMetaObject::invokeMethod(
        this,
        [this, copy = *item] {
            if (handler)
                handler(copy);
        },
        Qt::QueuedConnection);
}

bool TrayStatusItem::hasMenu() const {
    return menuSet;
}

const Menu& TrayStatusItem::menu() const {
    return model;
}

void TrayStatusItem::setItemTitle(int index, const QString& title) {
    if (index < 0 || index >= static_cast<int>(model.items.size()))
        return;
    model.items[static_cast<size_t>(index)].title = title;
    if (index < static_cast<int>(topActions.size()))
        topActions[static_cast<size_t>(index)]->setText(menuText(title));
}

void TrayStatusItem::setActionHandler(ActionHandler h) {
    handler = std::move(h);
}
