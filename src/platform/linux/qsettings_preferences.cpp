#include "platform/linux/qsettings_preferences.h"

#include <QDir>
#include <QFile>

QSettingsPreferences::QSettingsPreferences(const QString& path)
    : settings(path, QSettings::IniFormat) {}

QString QSettingsPreferences::defaultPath() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/nuvrel/nuvrel.conf");
}

bool QSettingsPreferences::contains(const QString& key) const {
    return settings.contains(key);
}

QVariant QSettingsPreferences::value(const QString& key) const {
    return settings.value(key);
}

void QSettingsPreferences::setValue(const QString& key, const QVariant& value) {
    settings.setValue(key, value);
    syncAndCheck();
}

void QSettingsPreferences::remove(const QString& key) {
    settings.remove(key);
    syncAndCheck();
}

void QSettingsPreferences::syncAndCheck() {
    settings.sync();
    // QSettings keeps the first error it met for good, and retries unwritten
    // changes on every sync. After a first failure, only a file that still
    // cannot be opened for writing counts as a new failure, so a folder that
    // became writable again stops being reported.
    const bool failed =
        settings.status() != QSettings::NoError && (!failedBefore || !settings.isWritable());
    failedBefore = failedBefore || settings.status() != QSettings::NoError;
    writeError = failed ? QStringLiteral("The preferences file %1 could not be written.")
                              .arg(QDir::toNativeSeparators(settings.fileName()))
                        : QString();
}

QStringList QSettingsPreferences::childKeys(const QString& group) const {
    settings.beginGroup(group);
    const QStringList keys = settings.childKeys();
    settings.endGroup();
    return keys;
}

std::optional<QString> QSettingsPreferences::rawText(const QString& key) const {
    QFile file(settings.fileName());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Top-level keys live before any section header or under [General]; the
    // last line naming the key wins, as it does for QSettings.
    std::optional<QString> found;
    bool topLevel = true;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (QByteArray line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith('[')) {
            topLevel = trimmed == "[General]";
            continue;
        }
        if (!topLevel || trimmed.startsWith(';') || trimmed.startsWith('#'))
            continue;
        const qsizetype equals = line.indexOf('=');
        if (equals < 0 || QString::fromUtf8(line.left(equals)).trimmed() != key)
            continue;
        found = QString::fromUtf8(line.mid(equals + 1)).trimmed();
    }
    return found;
}
