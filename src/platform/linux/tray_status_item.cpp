#include "platform/linux/tray_status_item.h"

#include "core/log.h"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QSystemTrayIcon>

#include <algorithm>

namespace {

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
    if (qApp)
        qApp->installEventFilter(this);
}

TrayStatusItem::~TrayStatusItem() {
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
    showIfReady();
}

void TrayStatusItem::showIfReady() {
    // Shown without an icon the tray would hold an empty slot.
    if (installed && !composed.isNull() && !tray->isVisible())
        tray->show();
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

    QImage out(source.size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    if (isTemplate) {
        const QColor colour =
            tint.value_or(QGuiApplication::palette().color(QPalette::Active, QPalette::WindowText));
        painter.fillRect(out.rect(), colour);
        painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    }
    painter.drawImage(0, 0, source);
    if (alpha < 1.0) {
        painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        painter.fillRect(out.rect(), QColor(0, 0, 0, qRound(alpha * 255)));
    }
    painter.end();
    out.setDevicePixelRatio(ratio);
    composed = out;
    tray->setIcon(QIcon(QPixmap::fromImage(composed)));
    showIfReady();
}

bool TrayStatusItem::eventFilter(QObject* watched, QEvent* event) {
    // A template icon follows the panel's text colour when the theme changes.
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange && isTemplate && !tint)
        compose();
    return QObject::eventFilter(watched, event);
}

QString TrayStatusItem::menuText(const QString& title) {
    // QAction reads & as a mnemonic marker and a tab as the start of the
    // shortcut column; the titles are plain text.
    QString text = title;
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    text.replace(QLatin1Char('\t'), QLatin1Char(' '));
    return text;
}

void TrayStatusItem::setMenu(const Menu& m) {
    model = m;
    menuSet = true;
    menuWidget->clear();
    for (const QPointer<QMenu>& sub : submenus)
        delete sub.data();
    submenus.clear();
    topActions.clear();
    fill(menuWidget.get(), model, {});
}

void TrayStatusItem::fill(QMenu* target, const Menu& m, const std::vector<int>& path) {
    for (size_t i = 0; i < m.items.size(); ++i) {
        const MenuItem& item = m.items[i];
        std::vector<int> itemPath = path;
        itemPath.push_back(static_cast<int>(i));
        QAction* action = nullptr;
        if (item.separator) {
            action = target->addSeparator();
        } else if (item.submenu) {
            auto* sub = new QMenu(menuText(item.title), target);
            submenus.emplace_back(sub);
            fill(sub, *item.submenu, itemPath);
            action = target->addMenu(sub);
        } else {
            action = target->addAction(menuText(item.title));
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
            connect(action, &QAction::triggered, this, [this, itemPath] { chosen(itemPath); });
        }
        if (path.empty())
            topActions.push_back(action);
    }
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

void TrayStatusItem::chosen(const std::vector<int>& path) {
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
