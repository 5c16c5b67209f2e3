#pragma once

#include <QString>

#include <memory>
#include <optional>
#include <vector>

// A plain description of a menu: what the status menu builder produces and
// what both the real tray menu and the tests read.

struct Menu;

struct MenuItem {
    QString title;
    QString action; // the delegate action it sends ("selectProvider:"), empty for none
    QString keyEquivalent;
    bool state = false; // a check mark
    std::optional<QString> representedObject;
    std::shared_ptr<Menu> submenu;
    bool separator = false;

    static MenuItem separatorItem() {
        MenuItem item;
        item.separator = true;
        return item;
    }
};

struct Menu {
    std::vector<MenuItem> items;
};
