#pragma once

#include "desktop/menu_model.h"

#include <QColor>
#include <QImage>

#include <functional>
#include <optional>

// The program's item in the desktop's tray: an icon ("button") and a menu.
class StatusItem {
public:
    virtual ~StatusItem() = default;

    // Puts the item in the tray. Until then there is no button and no menu.
    virtual void install() = 0;
    virtual bool hasButton() const = 0;

    // The button: the icon is composed from image, template flag, tint and alpha.
    virtual void setImage(const QImage& image, bool isTemplate) = 0;
    virtual void setContentTintColor(std::optional<QColor> tint) = 0; // none: default
    // The name, in the desktop's icon theme, of a monochrome icon with the
    // template image's shape. Panels that recolour such icons for themselves
    // are given the name instead of the image while the template image shows
    // untinted and unfaded. Empty: none.
    virtual void setTemplateIconName(const QString& name) = 0;
    virtual double alphaValue() const = 0;
    virtual void setAlphaValue(double alpha) = 0;

    // Replaces the whole menu. The item calls `handler` with the chosen item.
    virtual void setMenu(const Menu& menu) = 0;
    virtual bool hasMenu() const = 0;
    virtual const Menu& menu() const = 0;
    // Retitles a top-level item in place (index 0 is the process item).
    virtual void setItemTitle(int index, const QString& title) = 0;

    using ActionHandler = std::function<void(const MenuItem& sender)>;
    virtual void setActionHandler(ActionHandler handler) = 0;
};
