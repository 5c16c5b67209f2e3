#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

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
};
