#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

// Everything the clipboard held at one moment: each format its owner
// offered, with the bytes it gave for it. Kept in memory only; it may hold a
// password, so it is never logged.
struct ClipboardSnapshot {
    struct Format {
        QString name;
        QByteArray bytes;
        friend bool operator==(const Format&, const Format&) = default;
    };

    // What a snapshot may cost: formats past the size are left out, and
    // the reading stops at the time, so that an owner that sends forever or
    // never answers costs no more than this.
    static constexpr qsizetype sizeLimit = 32 * 1024 * 1024;
    static constexpr std::chrono::milliseconds timeLimit{500};

    QList<Format> formats;
    // False when a format was left out (too large, too slow, refused).
    bool complete = true;

    bool isEmpty() const { return formats.isEmpty(); }
    // Something worth giving back: not nothing, nor only an empty text.
    bool hasContent() const {
        for (const Format& f : formats) {
            if (!f.bytes.isEmpty())
                return true;
        }
        return false;
    }
    qsizetype size() const {
        qsizetype total = 0;
        for (const Format& f : formats)
            total += f.bytes.size();
        return total;
    }
    const Format* find(const QString& name) const {
        for (const Format& f : formats) {
            if (f.name == name)
                return &f;
        }
        return nullptr;
    }
    // The plain text, from the first of the usual text formats present.
    std::optional<QString> text() const {
        for (const char* name : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"}) {
            if (const Format* f = find(QLatin1String(name)))
                return QString::fromUtf8(f->bytes);
        }
        if (const Format* f = find(QStringLiteral("STRING")))
            return QString::fromLatin1(f->bytes);
        return std::nullopt;
    }
    // A password manager's copy (KeePassXC, KDE's clipboard).
    bool isMarkedSecret() const {
        const Format* hint = find(QStringLiteral("x-kde-passwordManagerHint"));
        return hint && hint->bytes.trimmed() == "secret";
    }
    static ClipboardSnapshot ofText(const QString& text) {
        ClipboardSnapshot s;
        s.formats.append({QStringLiteral("text/plain"), text.toUtf8()});
        return s;
    }
};
