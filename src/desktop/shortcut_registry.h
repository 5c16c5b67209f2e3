#pragma once

#include <QKeySequence>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

// Global shortcuts by name. No name has a default combination.
class ShortcutRegistry {
public:
    virtual ~ShortcutRegistry() = default;

    // Keeps every handler added; each runs once per release of the combination.
    virtual void addKeyUpHandler(const QString& name, std::function<void()> handler) = 0;
    virtual std::optional<QKeySequence> shortcut(const QString& name) const = 0;
    // Stores at once; none clears the name.
    virtual void setShortcut(const QString& name, std::optional<QKeySequence> sequence) = 0;

    // While a recorder records, the program's own grabs are released so the
    // combination being recorded reaches it.
    virtual void setSuspended(bool suspended) = 0;

    // Runs after any name's combination or display text changed, from anywhere.
    virtual void addChangeHandler(std::function<void()> handler) = 0;

    // The display text of a combination (the desktop's native text).
    static QString displayText(const QKeySequence& sequence) {
        return sequence.toString(QKeySequence::NativeText);
    }
};
