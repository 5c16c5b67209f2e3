#pragma once

#include "desktop/preferences_store.h"

#include <QDateTime>
#include <QHash>
#include <QSettings>

#include <functional>
#include <memory>

class QFileSystemWatcher;
class QTimer;

// The preferences file: INI at $XDG_CONFIG_HOME/nuvrel/nuvrel.conf, keys at
// top level. Each write is synced before it returns, and each read first
// takes in whatever a person changed in the file since (QSettings alone would
// see such an edit only at its next write).
//
// Once a change handler is added, the folder and the file are watched, so an
// edit made while the program runs is taken in and announced without any
// polling. The folder, because QSettings and most editors save by renaming a
// new file over the old one; the file, for an editor that writes in place.
class QSettingsPreferences : public PreferencesStore {
public:
    explicit QSettingsPreferences(const QString& path = defaultPath());
    ~QSettingsPreferences() override;
    static QString defaultPath();

    bool contains(const QString& key) const override;
    QVariant value(const QString& key) const override;
    void setValue(const QString& key, const QVariant& value) override;
    void remove(const QString& key) override;
    QStringList childKeys(const QString& group) const override;
    std::optional<QString> rawText(const QString& key) const override;
    QString lastWriteError() const override { return writeError; }
    void addChangeHandler(std::function<void()> handler) override;

    QString fileName() const { return settings.fileName(); }
    QString location() const override { return fileName(); }

private:
    using Lines = QHash<QString, QString>;
    struct Stamp {
        qint64 size = -1;
        QDateTime modified;
        bool operator==(const Stamp&) const = default;
    };
    Lines readLines() const;
    Stamp stamp() const;
    void takeInHandEdits(const QString& changedKey) const;
    void refresh() const;
    void syncAndCheck(const QString& changedKey);
    void keepHandTypedLines(const QString& changedKey);
    bool writtenBackAsTyped(const QString& raw) const;
    void watch();
    void noticed();
    void announce();

    mutable QSettings settings;
    // QSettings rewrites the whole file from what it parsed at every sync, so
    // a line typed by hand is kept here as it was typed, until Nuvrel itself
    // writes that key. `seen` is the file as of the last look, to tell the
    // user's edits from QSettings' own lines.
    mutable Lines handTyped;
    mutable Lines seen;
    mutable Stamp seenStamp;
    mutable QHash<QString, bool> roundTrips;
    QString writeError;
    bool failedBefore = false;

    // A change from outside that was taken in (by any read or write) and not
    // announced yet. The program's own writes update `seenStamp` as they
    // sync, so they never count as a change.
    mutable bool changedOutside = false;
    QList<std::function<void()>> changeHandlers;
    std::unique_ptr<QFileSystemWatcher> watcher;
    // An editor's save comes as a burst of notices (temporary file, write,
    // rename); the file is looked at once the burst has settled.
    std::unique_ptr<QTimer> settle;
};
