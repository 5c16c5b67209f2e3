#pragma once

#include "desktop/preferences_store.h"

#include <QKeySequence>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

// The [shortcuts] group of the preferences file: "shortcuts/<name>", the
// portable QKeySequence text of one chord.
namespace nuvrel::storedShortcuts {

inline QString key(const QString& name) {
    return QStringLiteral("shortcuts/") + name;
}

inline std::optional<QKeySequence> read(const PreferencesStore& preferences, const QString& name) {
    const QVariant value = preferences.value(key(name));
    if (!value.isValid())
        return std::nullopt;
    // A hand-edited value with a comma reads back as a list.
    const QString text = value.typeId() == QMetaType::QStringList
                             ? value.toStringList().join(QLatin1Char(','))
                             : value.toString();
    const QKeySequence sequence = QKeySequence::fromString(text, QKeySequence::PortableText);
    if (sequence.isEmpty() || sequence[0].key() == Qt::Key_unknown)
        return std::nullopt;
    // One chord is all a global shortcut can match.
    return QKeySequence(sequence[0]);
}

inline void write(PreferencesStore& preferences, const QString& name,
                  const std::optional<QKeySequence>& sequence) {
    if (sequence && !sequence->isEmpty())
        preferences.setValue(key(name),
                             QKeySequence((*sequence)[0]).toString(QKeySequence::PortableText));
    else
        preferences.remove(key(name));
}

// Every name with a usable combination in the group.
inline QStringList names(const PreferencesStore& preferences) {
    QStringList found;
    for (const QString& name : preferences.childKeys(QStringLiteral("shortcuts")))
        if (read(preferences, name))
            found << name;
    return found;
}

} // namespace nuvrel::storedShortcuts
