#pragma once

// Reading a menu the way a user scans it: items by title, a submenu by the
// titles that lead to it, and the whole tree one line per item, so a test
// compares a menu as a list instead of walking the structure.

#include "desktop/menu_model.h"

#include <QStringList>

// Menu items by title, searched depth first.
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

// The submenu reached by following titles from the top.
inline const Menu* submenuAt(const Menu& menu, const QStringList& path) {
    const Menu* current = &menu;
    for (const QString& title : path) {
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

// The titles in the submenu of the item `title` (found anywhere in the
// tree), separators as "---".
inline QStringList submenuTitles(const Menu& menu, const QString& title) {
    QStringList titles;
    const MenuItem* item = findItem(menu, title);
    if (!item || !item->submenu)
        return titles;
    for (const MenuItem& i : item->submenu->items)
        titles << (i.separator ? QStringLiteral("---") : i.title);
    return titles;
}

inline QStringList menuLines(const Menu& menu, const QString& indent = {}) {
    QStringList lines;
    for (const MenuItem& item : menu.items) {
        if (item.separator) {
            lines << indent + QStringLiteral("---");
            continue;
        }
        QString line =
            indent + (item.state ? QStringLiteral("[x] ") : QStringLiteral("[ ] ")) + item.title;
        if (item.action != MenuAction::none)
            line += QStringLiteral(" -> ") + menuActionName(item.action);
        if (item.representedObject)
            line += QStringLiteral(" =") + *item.representedObject;
        if (!item.keyEquivalent.isEmpty())
            line += QStringLiteral(" key:") + item.keyEquivalent;
        if (!item.enabled)
            line += QStringLiteral(" (disabled)");
        lines << line;
        if (item.submenu)
            lines << menuLines(*item.submenu, indent + QStringLiteral("  "));
    }
    return lines;
}
