#pragma once

#include "desktop/preferences_store.h"
#include "desktop/shortcut_registry.h"
#include "platform/linux/xcb_keys.h"

#include <QAbstractNativeEventFilter>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <cstdint>

// Global shortcuts kept in the [shortcuts] group of the preferences file
// ("shortcuts/<name>", the portable QKeySequence text) and grabbed on the X
// root window.
//
// A name is grabbed once it has a recorded combination and at least one
// handler, so a combination nobody listens to is never taken from other
// programs. Each grab is repeated for every CapsLock/NumLock state. A handler
// runs once per physical press, when the key is released: the modifiers are
// matched on the press (the release often carries none), and a held key's
// auto-repeat is swallowed. Handlers run inside the X event filter on the main
// thread; callers that do real work hop to the main queue themselves.
//
// Keys follow the keyboard layout: a combination is grabbed on the keys that
// type it in the active layout (or, when that layout lacks the symbol, in the
// first layout that has it), regrabbed when the user switches layouts, and a
// press counts only when it was typed in a layout where that key makes the
// combination.
//
// On platforms other than xcb (offscreen, native Wayland) shortcuts are
// stored and read but nothing is grabbed.
class XcbShortcutRegistry : public QObject,
                            public ShortcutRegistry,
                            public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit XcbShortcutRegistry(PreferencesStore& preferences, QObject* parent = nullptr);
    ~XcbShortcutRegistry() override;

    void addKeyUpHandler(const QString& name, std::function<void()> handler) override;
    std::optional<QKeySequence> shortcut(const QString& name) const override;
    void setShortcut(const QString& name, std::optional<QKeySequence> sequence) override;
    void setSuspended(bool suspended) override;
    ChangeHandlerId addChangeHandler(std::function<void()> handler) override;
    void removeChangeHandler(ChangeHandlerId id) override;
    QString displayText(const QString& name) const override;
    void removeShortcut(const QString& name) override;
    QStringList namesWithShortcuts() const override;
    void storedShortcutsChanged() override;

    // True when key grabs reach the X server (the xcb platform).
    bool grabsKeys() const { return connection != nullptr; }
    bool isSuspended() const { return suspended; }
    // The names whose combination is grabbed right now.
    QStringList grabbedNames() const;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    struct Held {
        QStringList names;
        bool grabbed = false; // false: another client holds it, or it failed
    };

    void setKeyboardFlags();
    void selectKeyboardEvents();
    // Brings the X grabs in line with the recorded, handled combinations.
    void sync();
    void releaseAll();
    bool grab(const nuvrel::x11::KeyGrab& grab);
    void ungrab(const nuvrel::x11::KeyGrab& grab);
    void keyboardChanged();
    void layoutSwitched(int layout);
    // The names of `names` that `probe`, typed in `layout`, stands for.
    QStringList matching(const QStringList& names, const nuvrel::x11::KeyGrab& probe,
                         int layout) const;
    void fire(const QStringList& names);

    PreferencesStore& preferences;
    QMap<QString, QList<std::function<void()>>> handlers;
    ChangeHandlers changeHandlers;
    bool suspended = false;

    struct xcb_connection_t* connection = nullptr;
    std::uint32_t root = 0;
    std::uint8_t xkbEventBase = 0;
    bool remapQueued = false;
    bool switchQueued = false;
    // Whether key events of our grabs say which layout they were typed in;
    // when not, the layout last announced by the server stands in.
    bool layoutInEvents = false;
    int currentLayout = 0;
    int switchedTo = 0;
    nuvrel::x11::KeyboardLayout layout;
    QMap<nuvrel::x11::KeyGrab, Held> held;
    // The grabbed names' combinations, as of the last sync.
    QMap<QString, QKeyCombination> combinations;
    // Keycodes pressed as a shortcut and not released yet, with their names.
    QMap<std::uint8_t, QStringList> pressed;
    QSet<QString> reportedUnmappable;
};
