#pragma once

#include <QKeyCombination>
#include <QList>
#include <QMultiHash>

#include <cstdint>
#include <optional>
#include <vector>

struct xcb_connection_t;
struct xcb_get_modifier_mapping_reply_t;
struct xkb_context;

// Translation between Qt's key combinations and what the X server grabs: a
// keycode plus a modifier mask.
namespace nuvrel::x11 {

using Keysym = std::uint32_t;

// The X keysym of a Qt key, 0 when X has none for it.
Keysym keysymForQtKey(Qt::Key key);

// One passive grab: a physical key and the exact modifier state it needs
// (the lock modifiers aside).
struct KeyGrab {
    std::uint8_t keycode = 0;
    std::uint16_t modifiers = 0;
    friend bool operator==(const KeyGrab&, const KeyGrab&) = default;
    friend bool operator<(const KeyGrab& a, const KeyGrab& b) {
        return a.keycode != b.keycode ? a.keycode < b.keycode : a.modifiers < b.modifiers;
    }
};

// The keyboard as the X server sees it now: which keycodes carry which
// keysyms in each layout (XKB group), which layout is active, and which
// modifier bit stands for Alt, Super and NumLock.
//
// The whole keymap is read through XKB (libxkbcommon-x11): the core keyboard
// mapping shows only the first two layouts, and folds them into columns that
// the first layout's keys dominate.
class KeyboardLayout {
public:
    KeyboardLayout();
    ~KeyboardLayout();
    KeyboardLayout(const KeyboardLayout&) = delete;
    KeyboardLayout& operator=(const KeyboardLayout&) = delete;

    // Reads the keymap, the modifier map and the active layout.
    void load(xcb_connection_t* connection);

    // Every grab that produces `combination` while `layout` is active: the
    // keys of that layout when it has the symbol, else those of the first
    // layout that has it (so Ctrl+Alt+P works with a Cyrillic layout active).
    // Empty when no layout has a key for it.
    QList<KeyGrab> grabsFor(QKeyCombination combination, int layout) const;
    QList<KeyGrab> grabsFor(QKeyCombination combination) const {
        return grabsFor(combination, active);
    }

    int layoutCount() const { return static_cast<int>(groups.size()); }
    int activeLayout() const { return active; }
    // Follows a layout switch; out-of-range values wrap as XKB wraps them.
    void setActiveLayout(int layout);

    // The layout a key event was typed in: XKB puts it in bits 13 and 14 of
    // the event's state.
    static int layoutOf(std::uint16_t state) { return (state >> 13) & 0x3; }

    // The modifier bits of an event's state that take part in matching: the
    // lock modifiers (CapsLock, NumLock), pointer buttons and the keyboard
    // group are dropped.
    std::uint16_t significant(std::uint16_t state) const;

    // The lock-modifier masks a grab has to be repeated for.
    QList<std::uint16_t> lockVariants() const;

    std::uint16_t numLockMask() const { return numLock; }

private:
    struct Group {
        // keysym -> the keys (with Shift for the second level) that type it.
        QMultiHash<Keysym, KeyGrab> keys;
    };

    using SymsOfKey = QMultiHash<std::uint8_t, Keysym>;
    bool loadXkb(xcb_connection_t* connection, SymsOfKey& symsOfKey);
    void loadCore(xcb_connection_t* connection, SymsOfKey& symsOfKey);
    void loadModifiers(const xcb_get_modifier_mapping_reply_t& reply, const SymsOfKey& symsOfKey);
    std::uint16_t modifierMask(Qt::KeyboardModifiers modifiers) const;

    xkb_context* context = nullptr;
    bool xkbReady = false;
    std::vector<Group> groups;
    int active = 0;
    std::uint16_t numLock = 0x10; // Mod2 on nearly every keyboard
    std::uint16_t alt = 0x08;     // Mod1
    std::uint16_t super = 0x40;   // Mod4
};

// The keys that type a combination: the modifier keys to hold (X keycodes,
// each the first key the server maps to one of the combination's modifier
// bits) and the key itself.
struct KeyStroke {
    std::vector<std::uint8_t> modifiers;
    std::uint8_t keycode = 0;
};

// The stroke for `combination` in the active layout, or in the first layout
// that has it; none when no key types it.
std::optional<KeyStroke> keyStrokeFor(xcb_connection_t* connection, QKeyCombination combination);

} // namespace nuvrel::x11
