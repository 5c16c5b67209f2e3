#pragma once

// Editing the preferences file the way a person's editor does while the
// program runs: one top-level line replaced (or added), the file written in
// place or a new file renamed over the old one.

#include <QFile>
#include <QString>
#include <QStringList>

#include <cstdio>

enum class EditorSave {
    inPlace,    // truncate and write the same file (nano, echo >>)
    renameOver, // write a new file, rename it over the old one (vim, gedit)
};

inline bool writeLikeAnEditor(const QString& path, const QByteArray& bytes, EditorSave how) {
    const QString target = how == EditorSave::inPlace ? path : path + QStringLiteral(".edit~");
    QFile file(target);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    if (file.write(bytes) != bytes.size())
        return false;
    file.close();
    if (how == EditorSave::renameOver)
        return std::rename(QFile::encodeName(target).constData(),
                           QFile::encodeName(path).constData()) == 0;
    return true;
}

// Sets `key=raw` exactly as typed, the rest of the file left as it is. A key
// "group/name" goes into [group]; others are top-level (before any group or
// under [General]).
inline bool handEdit(const QString& path, const QString& key, const QString& raw,
                     EditorSave how = EditorSave::inPlace) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    file.close();
    const qsizetype slash = key.indexOf(QLatin1Char('/'));
    const QString section = slash < 0 ? QStringLiteral("General") : key.left(slash);
    const QString name = key.mid(slash + 1);
    const QString line = name + QLatin1Char('=') + raw;
    bool inSection = section == QLatin1String("General");
    qsizetype sectionAt = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString trimmed = lines[i].trimmed();
        if (trimmed.startsWith(QLatin1Char('['))) {
            inSection = trimmed == QLatin1Char('[') + section + QLatin1Char(']');
            if (inSection)
                sectionAt = i;
            continue;
        }
        if (inSection && trimmed.section(QLatin1Char('='), 0, 0).trimmed() == name) {
            lines[i] = line;
            return writeLikeAnEditor(path, lines.join(QLatin1Char('\n')).toUtf8(), how);
        }
    }
    if (sectionAt >= 0)
        lines.insert(sectionAt + 1, line);
    else if (section == QLatin1String("General"))
        lines.prepend(line);
    else
        lines << QLatin1Char('[') + section + QLatin1Char(']') << line;
    return writeLikeAnEditor(path, lines.join(QLatin1Char('\n')).toUtf8(), how);
}
