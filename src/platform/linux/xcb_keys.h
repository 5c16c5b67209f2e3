#pragma once

#include <QKeyCombination>
#include <QList>

#include <cstdint>
#include <vector>

struct xcb_connection_t;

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
// keysyms, and which modifier bit stands for Alt, Super and NumLock.
class KeyboardLayout {
public:
    void load(xcb_connection_t* connection);

    // Every grab that produces `combination`; empty when the keyboard has no
    // key for it.
    QList<KeyGrab> grabsFor(QKeyCombination combination) const;

    // The modifier bits of an event's state that take part in matching: the
    // lock modifiers (CapsLock, NumLock), pointer buttons and the keyboard
    // group are dropped.
    std::uint16_t significant(std::uint16_t state) const;

    // The lock-modifier masks a grab has to be repeated for.
    QList<std::uint16_t> lockVariants() const;

    std::uint16_t numLockMask() const { return numLock; }

private:
    std::uint16_t modifierMask(Qt::KeyboardModifiers modifiers) const;

    std::uint8_t minKeycode = 8;
    int symsPerKeycode = 0;
    std::vector<Keysym> keysyms;
    std::uint16_t numLock = 0x10; // Mod2 on nearly every keyboard
    std::uint16_t alt = 0x08;     // Mod1
    std::uint16_t super = 0x40;   // Mod4
};

} // namespace nuvrel::x11
