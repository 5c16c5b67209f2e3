#include "platform/linux/qsettings_preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTemporaryDir>
#include <QTimer>

namespace {
// Long enough for an editor to finish its save, short enough to feel immediate.
constexpr int settleMilliseconds = 100;
} // namespace

QSettingsPreferences::QSettingsPreferences(const QString& path)
    : settings(path, QSettings::IniFormat), handTyped(readLines()), seen(handTyped),
      seenStamp(stamp()) {}

QSettingsPreferences::~QSettingsPreferences() = default;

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
    changedOutside = true;
    takeInHandEdits(QString());
    // With nothing of Nuvrel's waiting to be written, this only re-reads.
    settings.sync();
    seen = readLines();
    seenStamp = stamp();
}

// QSettings parses a line and writes back what it parsed. A line typed by
// hand that would not come back as typed (plain JSON loses its quotes and is
// split at its commas) is stored again as a string of exactly its text:
// QSettings writes that quoted and reads it back byte for byte, and the
// readers take a quoted string as its own value.
void QSettingsPreferences::keepHandTypedLines(const QString& changedKey) {
    for (auto it = handTyped.cbegin(); it != handTyped.cend(); ++it) {
        // A line QSettings did not read as a key of its own (an open quote
        // on an earlier line runs on over it) is not made one.
        if (it.key() == changedKey || !settings.contains(it.key()) ||
            writtenBackAsTyped(it.value()))
            continue;
        settings.setValue(it.key(), it.value());
    }
}

bool QSettingsPreferences::writtenBackAsTyped(const QString& raw) const {
    // Quoted or typed values ("...", @ByteArray(...)) mean what QSettings
    // parses; only a plain line is read as it stands.
    if (raw.startsWith(QLatin1Char('"')) || raw.startsWith(QLatin1Char('@')))
        return true;
    const auto known = roundTrips.constFind(raw);
    if (known != roundTrips.constEnd())
        return *known;
    bool same = false;
    const QTemporaryDir dir;
    if (dir.isValid()) {
        const QString typed = dir.filePath(QStringLiteral("typed.conf"));
        const QString written = dir.filePath(QStringLiteral("written.conf"));
        QFile file(typed);
        if (file.open(QIODevice::WriteOnly)) {
            file.write("[General]\nk=" + raw.toUtf8() + '\n');
            file.close();
            const QVariant parsed =
                QSettings(typed, QSettings::IniFormat).value(QStringLiteral("k"));
            {
                QSettings out(written, QSettings::IniFormat);
                out.setValue(QStringLiteral("k"), parsed);
            }
            QFile back(written);
            if (back.open(QIODevice::ReadOnly)) {
                for (const QByteArray& line : back.readAll().split('\n')) {
                    if (line.startsWith("k="))
                        same = QString::fromUtf8(line.mid(2)).trimmed() == raw;
                }
            }
        }
    }
    roundTrips.insert(raw, same);
    return same;
}

void QSettingsPreferences::syncAndCheck(const QString& changedKey) {
    if (stamp() != seenStamp)
        changedOutside = true;
    takeInHandEdits(changedKey);
    keepHandTypedLines(changedKey);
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
    // The first write may have made the folder and the file.
    if (watcher)
        watch();
}

void QSettingsPreferences::addChangeHandler(std::function<void()> handler) {
    changeHandlers.append(std::move(handler));
    if (watcher)
        return;
    watcher = std::make_unique<QFileSystemWatcher>();
    settle = std::make_unique<QTimer>();
    settle->setSingleShot(true);
    settle->setInterval(settleMilliseconds);
    QObject::connect(settle.get(), &QTimer::timeout, [this] { announce(); });
    QObject::connect(watcher.get(), &QFileSystemWatcher::directoryChanged,
                     [this](const QString&) { noticed(); });
    QObject::connect(watcher.get(), &QFileSystemWatcher::fileChanged,
                     [this](const QString&) { noticed(); });
    watch();
}

void QSettingsPreferences::watch() {
    const QFileInfo file(settings.fileName());
    const QString folder = file.absolutePath();
    if (!watcher->directories().contains(folder) && QFileInfo::exists(folder))
        watcher->addPath(folder);
    // A file renamed over is a new file: the watch on the old one is gone.
    if (!watcher->files().contains(file.absoluteFilePath()) && file.exists())
        watcher->addPath(file.absoluteFilePath());
}

void QSettingsPreferences::noticed() {
    watch();
    settle->start();
}

void QSettingsPreferences::announce() {
    refresh();
    if (!changedOutside)
        return;
    changedOutside = false;
    const auto handlers = changeHandlers;
    for (const auto& handler : handlers)
        handler();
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
    // A line in QSettings' own form means what QSettings reads from it; only
    // one it would write otherwise is kept as its text (keepHandTypedLines).
    if (it == handTyped.constEnd() || writtenBackAsTyped(*it))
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
