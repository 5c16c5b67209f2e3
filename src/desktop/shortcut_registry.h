#pragma once

#include <QKeySequence>
#include <QString>
#include <QStringList>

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

    // The text to show for a name: the stored combination, or the trigger the
    // desktop chose when the desktop owns the triggers. Empty when none.
    virtual QString displayText(const QString& name) const = 0;

    // True when the desktop (the Wayland portal) owns the triggers, so
    // recorders are read-only and changes go through configureInDesktop().
    virtual bool triggersOwnedByDesktop() const { return false; }
    virtual void configureInDesktop() {}

    // Forgets a name: its handlers, its grab and its stored combination.
    virtual void removeShortcut(const QString& name) = 0;

    // The stored combinations were changed outside the program (a hand edit
    // of the preferences file): the grabs and the change handlers follow.
    virtual void storedShortcutsChanged() {}

    // The words the desktop's own shortcut settings show for a name, where
    // the desktop lists the program's shortcuts (the portal). The fixed
    // names have their own; a prompt's is given, and given again on rename.
    virtual void setDescription(const QString& /*name*/, const QString& /*description*/) {}

    // Every name that holds a combination now, those of the prompts included.
    virtual QStringList namesWithShortcuts() const { return {}; }

    // The display text of a combination (the desktop's native text).
    static QString displayText(const QKeySequence& sequence) {
        return sequence.toString(QKeySequence::NativeText);
    }
};
