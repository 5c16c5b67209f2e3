#pragma once

#include "shell/desktop/preferences_store.h"
#include "shell/desktop/shortcut_registry.h"

#include <QMap>
#include <QObject>

// STUB: replaced by the desktop-backend work.
// Shortcuts stored in the [shortcuts] group of the preferences file, grabbed
// on the X root window.
class XcbShortcutRegistry : public QObject, public ShortcutRegistry {
    Q_OBJECT
public:
    explicit XcbShortcutRegistry(PreferencesStore& preferences, QObject* parent = nullptr);
    ~XcbShortcutRegistry() override;

    void addKeyUpHandler(const QString& name, std::function<void()> handler) override;
    std::optional<QKeySequence> shortcut(const QString& name) const override;
    void setShortcut(const QString& name, std::optional<QKeySequence> sequence) override;
    void setSuspended(bool suspended) override;

private:
    PreferencesStore& preferences;
    QMap<QString, QList<std::function<void()>>> handlers;
};
