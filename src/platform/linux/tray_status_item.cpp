#include "platform/linux/tray_status_item.h"

TrayStatusItem::TrayStatusItem(QObject* parent) : QObject(parent) {}
TrayStatusItem::~TrayStatusItem() = default;
void TrayStatusItem::install() { installed = true; }
bool TrayStatusItem::hasButton() const { return installed; }
void TrayStatusItem::setImage(const QImage&, bool) {}
void TrayStatusItem::setContentTintColor(std::optional<QColor>) {}
double TrayStatusItem::alphaValue() const { return alpha; }
void TrayStatusItem::setAlphaValue(double a) { alpha = a; }
void TrayStatusItem::setMenu(const Menu& m) {
    model = m;
    menuSet = true;
}
bool TrayStatusItem::hasMenu() const { return menuSet; }
const Menu& TrayStatusItem::menu() const { return model; }
void TrayStatusItem::setItemTitle(int index, const QString& title) {
    if (index >= 0 && index < static_cast<int>(model.items.size()))
        model.items[static_cast<size_t>(index)].title = title;
}
void TrayStatusItem::setActionHandler(ActionHandler h) { handler = std::move(h); }
