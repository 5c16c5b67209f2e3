#include "platform/linux/qsettings_preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

QSettingsPreferences::QSettingsPreferences(const QString& path)
    : settings(path, QSettings::IniFormat), handTyped(readLines()), seen(handTyped),
      seenStamp(stamp()) {}

QString QSettingsPreferences::defaultPath() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/nuvrel/nuvrel.conf");
}

bool QSettingsPreferences::contains(const QString& key) const {
    refresh();
    return settings.contains(key);
}

QVariant QSettingsPreferences::value(const QString& key) const {
    refresh();
    return settings.value(key);
}

void QSettingsPreferences::setValue(const QString& key, const QVariant& value) {
    settings.setValue(key, value);
    syncAndCheck(key);
}

void QSettingsPreferences::remove(const QString& key) {
    settings.remove(key);
    syncAndCheck(key);
}

QSettingsPreferences::Stamp QSettingsPreferences::stamp() const {
    const QFileInfo info(settings.fileName());
    if (!info.exists())
        return {};
    return {info.size(), info.lastModified()};
}

// Lines changed in the file since the last look were typed by a person while
// Nuvrel ran; QSettings takes them in at the next sync.
void QSettingsPreferences::takeInHandEdits(const QString& changedKey) const {
    const Lines now = readLines();
    for (auto it = now.begin(); it != now.end(); ++it) {
        const auto before = seen.constFind(it.key());
        if (before == seen.constEnd() || *before != it.value())
            handTyped.insert(it.key(), it.value());
    }
    for (auto it = handTyped.begin(); it != handTyped.end();) {
        if (it.key() == changedKey || (seen.contains(it.key()) && !now.contains(it.key())))
            it = handTyped.erase(it);
        else
            ++it;
    }
}

void QSettingsPreferences::refresh() const {
    if (stamp() == seenStamp)
        return;
    takeInHandEdits(QString());
    // With nothing of Nuvrel's waiting to be written, this only re-reads.
    settings.sync();
    seen = readLines();
    seenStamp = stamp();
}

void QSettingsPreferences::syncAndCheck(const QString& changedKey) {
    takeInHandEdits(changedKey);
    settings.sync();
    seen = readLines();
    seenStamp = stamp();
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
    refresh();
    settings.beginGroup(group);
    const QStringList keys = settings.childKeys();
    settings.endGroup();
    return keys;
}

std::optional<QString> QSettingsPreferences::rawText(const QString& key) const {
    refresh();
    const auto it = handTyped.constFind(key);
    if (it == handTyped.constEnd())
        return std::nullopt;
    return *it;
}

QSettingsPreferences::Lines QSettingsPreferences::readLines() const {
    Lines lines;
    QFile file(settings.fileName());
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    // Top-level keys live before any section header or under [General]; the
    // last line naming a key wins, as it does for QSettings.
    bool topLevel = true;
    const QList<QByteArray> all = file.readAll().split('\n');
    for (QByteArray line : all) {
        if (line.endsWith('\r'))
            line.chop(1);
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith('[')) {
            topLevel = trimmed == "[General]";
            continue;
        }
        if (!topLevel || trimmed.startsWith(';'))
            continue;
        const qsizetype equals = line.indexOf('=');
        if (equals < 0)
            continue;
        lines.insert(QString::fromUtf8(line.left(equals)).trimmed(),
                     QString::fromUtf8(line.mid(equals + 1)).trimmed());
    }
    return lines;
}
