#pragma once

#include "shell/desktop/preferences_store.h"

#include <QSettings>

// The preferences file: INI at $XDG_CONFIG_HOME/nuvrel/nuvrel.conf, keys at
// top level. Each write is synced before it returns.
class QSettingsPreferences : public PreferencesStore {
public:
    explicit QSettingsPreferences(const QString& path = defaultPath());
    static QString defaultPath();

    bool contains(const QString& key) const override;
    QVariant value(const QString& key) const override;
    void setValue(const QString& key, const QVariant& value) override;
    void remove(const QString& key) override;
    QStringList childKeys(const QString& group) const override;
    std::optional<QString> rawText(const QString& key) const override;
    QString lastWriteError() const override { return writeError; }

    QString fileName() const { return settings.fileName(); }

private:
    void syncAndCheck();

    mutable QSettings settings;
    QString writeError;
    bool failedBefore = false;
};
