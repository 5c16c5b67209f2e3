#pragma once

#include "shell/desktop/status_item.h"

#include <QObject>

// STUB: replaced by the desktop-backend work.
// The tray icon (StatusNotifierItem, or the XEmbed tray) and its menu.
class TrayStatusItem : public QObject, public StatusItem {
    Q_OBJECT
public:
    explicit TrayStatusItem(QObject* parent = nullptr);
    ~TrayStatusItem() override;

    void install() override;
    bool hasButton() const override;
    void setImage(const QImage& image, bool isTemplate) override;
    void setContentTintColor(std::optional<QColor> tint) override;
    double alphaValue() const override;
    void setAlphaValue(double alpha) override;
    void setMenu(const Menu& menu) override;
    bool hasMenu() const override;
    const Menu& menu() const override;
    void setItemTitle(int index, const QString& title) override;
    void setActionHandler(ActionHandler handler) override;

private:
    Menu model;
    bool installed = false;
    bool menuSet = false;
    double alpha = 1.0;
    ActionHandler handler;
};
