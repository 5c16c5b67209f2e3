#include "platform/linux/qsettings_preferences.h"

#include <QDir>
#include <QStandardPaths>

QSettingsPreferences::QSettingsPreferences(const QString& path)
    : settings(path, QSettings::IniFormat) {}

QString QSettingsPreferences::defaultPath() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/nuvrel/nuvrel.conf");
}

bool QSettingsPreferences::contains(const QString& key) const { return settings.contains(key); }

QVariant QSettingsPreferences::value(const QString& key) const { return settings.value(key); }

void QSettingsPreferences::setValue(const QString& key, const QVariant& value) {
    settings.setValue(key, value);
    settings.sync();
}

void QSettingsPreferences::remove(const QString& key) {
    settings.remove(key);
    settings.sync();
}

QStringList QSettingsPreferences::childKeys(const QString& group) const {
    settings.beginGroup(group);
    const QStringList keys = settings.childKeys();
    settings.endGroup();
    return keys;
}
