#pragma once

#include "shell/desktop/shortcut_registry.h"

#include <QWidget>

// STUB: replaced by the desktop-backend work.
// A control bound to a shortcut name: shows the recorded combination, records
// a new one or clears it, and stores the change in the registry at once.
class ShortcutRecorder : public QWidget {
    Q_OBJECT
public:
    ShortcutRecorder(ShortcutRegistry& registry, const QString& name, QWidget* parent = nullptr);
    QString shortcutName() const { return name; }

private:
    ShortcutRegistry& registry;
    QString name;
};
