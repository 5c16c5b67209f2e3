/*
 * Turns a menu tree into text and finds items in it by title. menuLines and findItem walk depth
 * first, an item before its submenu, while submenuAt goes down one level per title and itemState
 * builds on findItem.
 */
#pragma once

// A menu written out one line per item, so a whole tree reads as a list.

#include "desktop/menu_model.h"

#include <QStringList>

inline QStringList menuLines(const Menu& menu, const QString& indent = {}) {
    QStringList lines;
    for (const MenuItem& item : menu.items) {
        if (item.separator) {
            lines << indent + QStringLiteral("---");
            continue;
        }
        // A checked item "Auto" inside one submenu starts as "  [x] Auto"; the optional parts
        // follow in a fixed order.
        QString line =
            indent + (item.state ? QStringLiteral("[x] ") : QStringLiteral("[ ] ")) + item.title;
        if (item.action != MenuAction::none)
            line += QStringLiteral(" -> ") + menuActionName(item.action);
        if (item.representedObject)
            line += QStringLiteral(" =") + *item.representedObject;
        if (!item.keyEquivalent.isEmpty())
            line += QStringLiteral(" key:") + item.keyEquivalent;
        lines << line;
        if (item.submenu)
            lines << menuLines(*item.submenu, indent + QStringLiteral("  "));
    }
    return lines;
}

// The submenu reached by following titles from the top.
inline const Menu* submenuAt(const Menu& menu, const QStringList& path) {
    const Menu* current = &menu;
    for (const QString& title : path) {
        // The loop below does not stop at a match, so among equal titles the last with a submenu
        // wins.
        const Menu* next = nullptr;
        for (const MenuItem& item : current->items)
            if (!item.separator && item.title == title && item.submenu)
                next = item.submenu.get();
        if (!next)
            return nullptr;
        current = next;
    }
    return current;
}

// Returns the first match, or null. The pointer leads into the menu itself, so it must not outlive
// the menu or a change to its items.
inline const MenuItem* findItem(const Menu& menu, const QString& title) {
    for (const MenuItem& item : menu.items) {
        if (!item.separator && item.title == title)
            return &item;
        if (item.submenu)
            if (const MenuItem* found = findItem(*item.submenu, title))
                return found;
    }
    return nullptr;
}

// 1 checked, 0 unchecked, -1 no such item.
inline int itemState(const Menu& menu, const QString& title) {
    const MenuItem* item = findItem(menu, title);
    return item ? int(item->state) : -1;
}
