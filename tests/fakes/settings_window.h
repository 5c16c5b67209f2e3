#pragma once

// The program's settings window among this process's top-level widgets.

#include "settings/settings_view.h"

#include <QApplication>
#include <QList>
#include <QWidget>

namespace testing {

// Every settings window, shown or not, in the order Qt lists them.
inline QList<SettingsView*> settingsWindows() {
    QList<SettingsView*> list;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* view = qobject_cast<SettingsView*>(w))
            list << view;
    return list;
}

// The settings window that is shown, if any.
inline SettingsView* openSettingsWindow() {
    for (SettingsView* view : settingsWindows())
        if (view->isVisible())
            return view;
    return nullptr;
}

} // namespace testing
