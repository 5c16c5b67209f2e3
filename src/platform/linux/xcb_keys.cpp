#include "platform/linux/xcb_keys.h"

#include <QChar>

#include <xcb/xcb.h>

#include <cstdlib>

namespace nuvrel::x11 {

namespace {

constexpr std::uint16_t shiftMask = XCB_MOD_MASK_SHIFT;
constexpr std::uint16_t lockMask = XCB_MOD_MASK_LOCK;
constexpr std::uint16_t controlMask = XCB_MOD_MASK_CONTROL;

struct KeyPair {
    int qt;
    Keysym x;
};

// Qt's non-character keys and their X names (keysymdef.h, XF86keysym.h).
constexpr KeyPair specialKeys[] = {
    {Qt::Key_Escape, 0xff1b},
    {Qt::Key_Tab, 0xff09},
    {Qt::Key_Backtab, 0xfe20},
    {Qt::Key_Backspace, 0xff08},
    {Qt::Key_Return, 0xff0d},
    {Qt::Key_Enter, 0xff8d},
    {Qt::Key_Insert, 0xff63},
    {Qt::Key_Delete, 0xffff},
    {Qt::Key_Pause, 0xff13},
    {Qt::Key_Print, 0xff61},
    {Qt::Key_SysReq, 0xff15},
    {Qt::Key_Clear, 0xff0b},
    {Qt::Key_Home, 0xff50},
    {Qt::Key_End, 0xff57},
    {Qt::Key_Left, 0xff51},
    {Qt::Key_Up, 0xff52},
    {Qt::Key_Right, 0xff53},
    {Qt::Key_Down, 0xff54},
    {Qt::Key_PageUp, 0xff55},
    {Qt::Key_PageDown, 0xff56},
    {Qt::Key_CapsLock, 0xffe5},
    {Qt::Key_NumLock, 0xff7f},
    {Qt::Key_ScrollLock, 0xff14},
    {Qt::Key_Menu, 0xff67},
    {Qt::Key_Help, 0xff6a},
    {Qt::Key_VolumeDown, 0x1008ff11},
    {Qt::Key_VolumeMute, 0x1008ff12},
    {Qt::Key_VolumeUp, 0x1008ff13},
    {Qt::Key_MediaPlay, 0x1008ff14},
    {Qt::Key_MediaStop, 0x1008ff15},
    {Qt::Key_MediaPrevious, 0x1008ff16},
    {Qt::Key_MediaNext, 0x1008ff17},
    {Qt::Key_MediaPause, 0x1008ff31},
    {Qt::Key_Calculator, 0x1008ff1d},
};

constexpr Keysym numLockSym = 0xff7f;
constexpr Keysym altLeftSym = 0xffe9;
constexpr Keysym altRightSym = 0xffea;
constexpr Keysym superLeftSym = 0xffeb;
constexpr Keysym superRightSym = 0xffec;

} // namespace

Keysym keysymForQtKey(Qt::Key key) {
    const int k = static_cast<int>(key);
    if (k >= Qt::Key_F1 && k <= Qt::Key_F35)
        return 0xffbe + static_cast<Keysym>(k - Qt::Key_F1);
    for (const KeyPair& pair : specialKeys) {
        if (pair.qt == k)
            return pair.x;
    }
    // Character keys: Qt names a letter by its upper case, the unshifted
    // level of the keyboard carries the lower case.
    if (k >= 0x20 && k <= 0x7e) {
        if (k >= 'A' && k <= 'Z')
            return static_cast<Keysym>(k + ('a' - 'A'));
        return static_cast<Keysym>(k);
    }
    if (k >= 0xa0 && k <= 0xff) {
        if (k >= 0xc0 && k <= 0xde && k != 0xd7)
            return static_cast<Keysym>(k + 0x20);
        return static_cast<Keysym>(k);
    }
    if (k > 0xff && k < 0x110000) {
        const char32_t lower = QChar::toLower(static_cast<char32_t>(k));
        return 0x01000000u | static_cast<Keysym>(lower);
    }
    return 0;
}

void KeyboardLayout::load(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    minKeycode = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;

    xcb_get_keyboard_mapping_cookie_t mapCookie =
        xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count));
    xcb_get_modifier_mapping_cookie_t modCookie = xcb_get_modifier_mapping(c);

    keysyms.clear();
    symsPerKeycode = 0;
    if (auto* reply = xcb_get_keyboard_mapping_reply(c, mapCookie, nullptr)) {
        symsPerKeycode = reply->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        const int length = xcb_get_keyboard_mapping_keysyms_length(reply);
        keysyms.assign(syms, syms + length);
        std::free(reply);
    }

    if (auto* reply = xcb_get_modifier_mapping_reply(c, modCookie, nullptr)) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
        const int perModifier = reply->keycodes_per_modifier;
        bool sawNumLock = false, sawAlt = false, sawSuper = false;
        // Shift, Lock and Control have fixed bits; Mod1..Mod5 are assigned.
        for (int modifier = 3; modifier < 8; ++modifier) {
            const auto bit = static_cast<std::uint16_t>(1u << modifier);
            for (int i = 0; i < perModifier; ++i) {
                const xcb_keycode_t code = codes[modifier * perModifier + i];
                if (code < minKeycode || symsPerKeycode == 0)
                    continue;
                const std::size_t base = static_cast<std::size_t>(code - minKeycode) *
                                         static_cast<std::size_t>(symsPerKeycode);
                for (int j = 0;
                     j < symsPerKeycode && base + static_cast<std::size_t>(j) < keysyms.size();
                     ++j) {
                    const Keysym sym = keysyms[base + static_cast<std::size_t>(j)];
                    if (sym == numLockSym && !sawNumLock) {
                        numLock = bit;
                        sawNumLock = true;
                    } else if ((sym == altLeftSym || sym == altRightSym) && !sawAlt) {
                        alt = bit;
                        sawAlt = true;
                    } else if ((sym == superLeftSym || sym == superRightSym) && !sawSuper) {
                        super = bit;
                        sawSuper = true;
                    }
                }
            }
        }
        std::free(reply);
    }
}

std::uint16_t KeyboardLayout::modifierMask(Qt::KeyboardModifiers modifiers) const {
    std::uint16_t mask = 0;
    if (modifiers & Qt::ShiftModifier)
        mask |= shiftMask;
    if (modifiers & Qt::ControlModifier)
        mask |= controlMask;
    if (modifiers & Qt::AltModifier)
        mask |= alt;
    if (modifiers & Qt::MetaModifier)
        mask |= super;
    return mask;
}

QList<KeyGrab> KeyboardLayout::grabsFor(QKeyCombination combination) const {
    QList<KeyGrab> grabs;
    const Keysym sym = keysymForQtKey(combination.key());
    if (sym == 0 || symsPerKeycode == 0)
        return grabs;
    const std::uint16_t mask = modifierMask(combination.keyboardModifiers());
    const std::size_t keycodes = keysyms.size() / static_cast<std::size_t>(symsPerKeycode);
    for (std::size_t index = 0; index < keycodes; ++index) {
        // Only the first group's two levels: a key reached through another
        // group or a third level cannot be pressed with plain modifiers.
        for (int level = 0; level < 2 && level < symsPerKeycode; ++level) {
            if (keysyms[index * static_cast<std::size_t>(symsPerKeycode) +
                        static_cast<std::size_t>(level)] != sym)
                continue;
            KeyGrab grab;
            grab.keycode = static_cast<std::uint8_t>(minKeycode + index);
            grab.modifiers = mask | (level == 1 ? shiftMask : 0);
            if (!grabs.contains(grab))
                grabs.append(grab);
            break;
        }
    }
    return grabs;
}

std::uint16_t KeyboardLayout::significant(std::uint16_t state) const {
    return static_cast<std::uint16_t>(state & 0xff & ~(lockMask | numLock));
}

QList<std::uint16_t> KeyboardLayout::lockVariants() const {
    return {0, lockMask, numLock, static_cast<std::uint16_t>(lockMask | numLock)};
}

} // namespace nuvrel::x11
