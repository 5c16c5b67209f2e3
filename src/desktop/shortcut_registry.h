#pragma once

#include <QKeySequence>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

class QWidget;

// Global shortcuts by name. No name has a default combination.
class ShortcutRegistry {
public:
    // Handlers that run after a change, each removable by the id it was given.
    class ChangeHandlers {
    public:
        using Id = quint64;
        struct Entry {
            Id id;
            std::function<void()> handler;
            void operator()() const { handler(); }
        };
        Id add(std::function<void()> handler) {
            entries.push_back({++lastId, std::move(handler)});
            return lastId;
        }
        void remove(Id id) {
            std::erase_if(entries, [id](const Entry& e) { return e.id == id; });
        }
        // Callers run a copy, so a handler may add or remove handlers.
        auto begin() const { return entries.begin(); }
        auto end() const { return entries.end(); }
        qsizetype size() const { return qsizetype(entries.size()); }

    private:
        std::vector<Entry> entries;
        Id lastId = 0;
    };
    using ChangeHandlerId = ChangeHandlers::Id;

    virtual ~ShortcutRegistry() = default;

    // Keeps every handler added; each runs once per release of the combination.
    virtual void addKeyUpHandler(const QString& name, std::function<void()> handler) = 0;
    virtual std::optional<QKeySequence> shortcut(const QString& name) const = 0;
    // Stores at once; none clears the name.
    virtual void setShortcut(const QString& name, std::optional<QKeySequence> sequence) = 0;

    // While a recorder records, the program's own grabs are released so the
    // combination being recorded reaches it.
    virtual void setSuspended(bool suspended) = 0;

    // Runs after any name's combination or display text changed, from
    // anywhere, until removed with the id returned.
    virtual ChangeHandlerId addChangeHandler(std::function<void()> handler) = 0;
    virtual void removeChangeHandler(ChangeHandlerId id) = 0;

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
