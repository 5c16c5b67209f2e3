#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <optional>

// The per-user preferences file. Every write is on disk when it returns.
class PreferencesStore {
public:
    virtual ~PreferencesStore() = default;
    virtual bool contains(const QString& key) const = 0;
    // An invalid QVariant when the key is absent.
    virtual QVariant value(const QString& key) const = 0;
    virtual void setValue(const QString& key, const QVariant& value) = 0;
    virtual void remove(const QString& key) = 0;
    // Keys of a group ("shortcuts"), and values addressed as "group/key".
    virtual QStringList childKeys(const QString& group) const = 0;

    // A top-level value exactly as the file spells it, before the file
    // format's own unescaping, for a value typed by hand that the backend
    // would not write back in that form (and so keeps as its text when it
    // saves); none for a value in the backend's own form, and none where the
    // backend keeps no such text. Such a value is read as it was typed.
    virtual std::optional<QString> rawText(const QString& key) const {
        (void)key;
        return std::nullopt;
    }
    // Runs once the store has taken in a change someone made to the file
    // outside the program (a hand edit), on the main thread. The program's own
    // writes never run it.
    virtual void addChangeHandler(std::function<void()> handler) { (void)handler; }
    // Why the latest setValue or remove did not reach the disk; empty when it did.
    virtual QString lastWriteError() const { return {}; }
    // Where the file is, to tell the user; empty where there is no file.
    virtual QString location() const { return {}; }
};
