/*
 * Turns Qt key combinations into X keycodes and modifier bits for the keyboard the server has at
 * the moment. load() must run first: it reads the keymap through XKB, or the core mapping where
 * that fails, and fills one table per layout from symbol to keys. It also gathers the symbols of
 * each key, from which loadModifiers() finds the bits for Alt, Super and NumLock. grabsFor() then
 * translates the Qt key to a symbol and looks it up in these tables; before a load it finds
 * nothing. keyStrokeFor() does all of this in one call and adds the keys to hold down.
 */
#include "platform/linux/xcb_keys.h"

#include <QChar>

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <iterator>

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

// Files a key under its symbol; a key that has the symbol on both levels
// (digits on some layouts) is grabbed without Shift only.
void addKey(QMultiHash<Keysym, KeyGrab>& keys, Keysym sym, std::uint8_t keycode, bool shifted) {
    if (sym == 0)
        return;
    // Callers file the unshifted level of a key before the shifted one, and the first entry for a
    // keycode stays: keycode 10 with `1` on both levels keeps the entry without Shift. Different
    // keys with the same symbol are all kept.
    const auto range = keys.equal_range(sym);
    for (auto it = range.first; it != range.second; ++it) {
        if (it.value().keycode == keycode)
            return;
    }
    keys.insert(sym, KeyGrab{keycode, shifted ? shiftMask : std::uint16_t(0)});
}

// Whether Shift alone selects `level` of the key: only such a level can be
// grabbed as Shift+key.
bool levelTakesShift(xkb_keymap* keymap, xkb_keycode_t key, xkb_layout_index_t layout,
                     xkb_level_index_t level, xkb_mod_mask_t shiftBit) {
    xkb_mod_mask_t masks[16];
    const std::size_t count =
        xkb_keymap_key_get_mods_for_level(keymap, key, layout, level, masks, std::size(masks));
    // One level can be reached in several ways, such as by Shift or by Lock for a letter, so each
    // mask is compared; it has to equal Shift exactly, as Shift plus another modifier would not
    // do.
    for (std::size_t i = 0; i < count; ++i) {
        if (masks[i] == shiftBit)
            return true;
    }
    return false;
}

constexpr Keysym numLockSym = 0xff7f;
constexpr Keysym altLeftSym = 0xffe9;
constexpr Keysym altRightSym = 0xffea;
constexpr Keysym superLeftSym = 0xffeb;
constexpr Keysym superRightSym = 0xffec;

} // namespace

// Gives 0 for a key without a symbol; addKey() never files 0, so grabsFor() can treat it as not
// found.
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
        // Latin-1 capitals lie 0x20 below their small letters, so 0xc4 becomes 0xe4; 0xd7 within
        // that range is the multiplication sign and has no case.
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

KeyboardLayout::KeyboardLayout() = default;

KeyboardLayout::~KeyboardLayout() {
    if (context)
        xkb_context_unref(context);
}

void KeyboardLayout::load(xcb_connection_t* c) {
    // Both requests go out before any reply is awaited.
    xcb_get_modifier_mapping_cookie_t modCookie = xcb_get_modifier_mapping(c);
    groups.clear();
    active = 0;
    SymsOfKey symsOfKey;
    if (!loadXkb(c, symsOfKey))
        loadCore(c, symsOfKey);
    // Comes last because loadModifiers() needs the filled `symsOfKey`. Without a reply the
    // modifier bits stay as they were.
    if (auto* reply = xcb_get_modifier_mapping_reply(c, modCookie, nullptr)) {
        loadModifiers(*reply, symsOfKey);
        std::free(reply);
    }
}

bool KeyboardLayout::loadXkb(xcb_connection_t* c, SymsOfKey& symsOfKey) {
    // Set up once per object and not repeated for another connection, so an object belongs with
    // one connection; after a failure the next load tries again.
    if (!xkbReady) {
        xkbReady = xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION,
                                               XKB_X11_MIN_MINOR_XKB_VERSION,
                                               XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr,
                                               nullptr, nullptr, nullptr) == 1;
    }
    if (!xkbReady)
        return false;
    if (!context) {
        // Only the server's keymap is read: no include paths or RMLVO from
        // the environment are needed.
        context = xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES |
                                                                 XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
        if (!context)
            return false;
    }
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(c);
    if (device < 0)
        return false;
    xkb_keymap* keymap =
        xkb_x11_keymap_new_from_device(context, c, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap)
        return false;

    const xkb_mod_index_t shiftIndex = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
    const xkb_mod_mask_t shiftBit =
        shiftIndex == XKB_MOD_INVALID ? xkb_mod_mask_t(1) : xkb_mod_mask_t(1) << shiftIndex;
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap);
    groups.resize(layouts);
    // A grab holds its keycode in eight bits, so higher keycodes are left out rather than cut down
    // to a wrong number, as 256 would be to 0.
    const xkb_keycode_t last = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap), 255);
    for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= last; ++key) {
        const xkb_layout_index_t ownLayouts = xkb_keymap_num_layouts_for_key(keymap, key);
        if (ownLayouts == 0)
            continue;
        const auto keycode = static_cast<std::uint8_t>(key);
        // Every layout gets a complete table: in a keymap of four layouts, a key with two is filed
        // for groups 2 and 3 from its own 0 and 1.
        for (xkb_layout_index_t group = 0; group < layouts; ++group) {
            // A key with fewer layouts than the keymap (Escape, F1, the
            // modifiers) wraps, as the server does.
            const xkb_layout_index_t own = group % ownLayouts;
            const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, key, own);
            for (xkb_level_index_t level = 0; level < levels; ++level) {
                const xkb_keysym_t* syms = nullptr;
                const int count = xkb_keymap_key_get_syms_by_level(keymap, key, own, level, &syms);
                // Each of the key's own layouts is taken once, not again for the wrapped groups,
                // and with all its levels, because a modifier symbol may sit above the second.
                if (group == own) {
                    for (int i = 0; i < count; ++i)
                        symsOfKey.insert(keycode, syms[i]);
                }
                // Only the first two levels: a third one (AltGr) is reached
                // through a modifier a grab cannot name.
                if (level > 1)
                    continue;
                if (level == 1 && !levelTakesShift(keymap, key, own, level, shiftBit))
                    continue;
                for (int i = 0; i < count; ++i)
                    addKey(groups[group].keys, syms[i], keycode, level == 1);
            }
        }
    }

    if (xkb_state* state = xkb_x11_state_new_from_device(keymap, c, device)) {
        active = static_cast<int>(xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
        xkb_state_unref(state);
    }
    xkb_keymap_unref(keymap);
    setActiveLayout(active);
    return !groups.empty();
}

void KeyboardLayout::loadCore(xcb_connection_t* c, SymsOfKey& symsOfKey) {
    // Without XKB the server has one layout, in the first two columns.
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* reply = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)),
        nullptr);
    if (!reply)
        return;
    const int perKey = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int length = xcb_get_keyboard_mapping_keysyms_length(reply);
    groups.resize(1);
    for (int index = 0; perKey > 0 && index < length; ++index) {
        // The reply is one flat array, `perKey` symbols for each keycode in turn: with a first
        // keycode of 8 and 4 per key, index 9 is keycode 10, column 1.
        const auto keycode = static_cast<std::uint8_t>(setup->min_keycode + index / perKey);
        const int column = index % perKey;
        symsOfKey.insert(keycode, syms[index]);
        if (column < 2)
            addKey(groups[0].keys, syms[index], keycode, column == 1);
    }
    std::free(reply);
}

void KeyboardLayout::loadModifiers(const xcb_get_modifier_mapping_reply_t& reply,
                                   const SymsOfKey& symsOfKey) {
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(&reply);
    const int perModifier = reply.keycodes_per_modifier;
    bool sawNumLock = false, sawAlt = false, sawSuper = false;
    // Shift, Lock and Control have fixed bits; Mod1..Mod5 are assigned.
    for (int modifier = 3; modifier < 8; ++modifier) {
        const auto bit = static_cast<std::uint16_t>(1u << modifier);
        for (int i = 0; i < perModifier; ++i) {
            // The table has eight rows of `perModifier` slots: with 4 per row, Mod4 (row 6, bit
            // 0x40) takes slots 24 to 27. Unused slots hold keycode 0, which has no symbols.
            const auto range = symsOfKey.equal_range(codes[modifier * perModifier + i]);
            for (auto it = range.first; it != range.second; ++it) {
                const Keysym sym = it.value();
                // The first modifier found for a role keeps it, even if a later one carries the
                // same symbol.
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
}

void KeyboardLayout::setActiveLayout(int layout) {
    const int count = layoutCount();
    // C++ keeps the sign in a remainder, so the count is added before the second one: of 3
    // layouts, -1 gives 2 and 5 gives 2. Without layouts the division is avoided.
    active = count == 0 ? 0 : ((layout % count) + count) % count;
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

QList<KeyGrab> KeyboardLayout::grabsFor(QKeyCombination combination, int layout) const {
    QList<KeyGrab> grabs;
    const Keysym sym = keysymForQtKey(combination.key());
    if (sym == 0 || groups.empty())
        return grabs;
    const int count = layoutCount();
    const int wanted = ((layout % count) + count) % count;
    const Group* source = nullptr;
    if (groups[static_cast<std::size_t>(wanted)].keys.contains(sym)) {
        source = &groups[static_cast<std::size_t>(wanted)];
    } else {
        // A combination such as Ctrl+C must still find its key while a layout without Latin
        // letters is active, so the first layout that has the symbol stands in.
        for (const Group& group : groups) {
            if (group.keys.contains(sym)) {
                source = &group;
                break;
            }
        }
    }
    if (!source)
        return grabs;
    const std::uint16_t mask = modifierMask(combination.keyboardModifiers());
    const auto range = source->keys.equal_range(sym);
    for (auto it = range.first; it != range.second; ++it) {
        KeyGrab grab = it.value();
        // Adds to the Shift the symbol itself may need: Ctrl with a symbol on the shifted level
        // becomes Ctrl+Shift.
        grab.modifiers |= mask;
        if (!grabs.contains(grab))
            grabs.append(grab);
    }
    // The order within a hash is not defined; sorting gives the same list each time, and
    // keyStrokeFor() takes its first entry.
    std::sort(grabs.begin(), grabs.end());
    return grabs;
}

std::uint16_t KeyboardLayout::significant(std::uint16_t state) const {
    // Bits above the low eight carry mouse buttons and the layout, and the locks must not matter:
    // with NumLock at 0x10, a state of 0x2014 becomes 0x04, plain Control.
    return static_cast<std::uint16_t>(state & 0xff & ~(lockMask | numLock));
}

QList<std::uint16_t> KeyboardLayout::lockVariants() const {
    // A key grab matches the exact modifier state, so it has to be made once with each of these
    // added to work while CapsLock or NumLock is on.
    return {0, lockMask, numLock, static_cast<std::uint16_t>(lockMask | numLock)};
}

std::optional<KeyStroke> keyStrokeFor(xcb_connection_t* connection, QKeyCombination combination) {
    if (!connection)
        return std::nullopt;
    // Read afresh on each call, so a changed keyboard mapping is taken into account at the price
    // of several round trips.
    KeyboardLayout layout;
    layout.load(connection);
    const QList<KeyGrab> keys = layout.grabsFor(combination);
    if (keys.isEmpty())
        return std::nullopt;
    const KeyGrab key = keys.front();
    xcb_get_modifier_mapping_reply_t* map =
        xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr);
    if (!map)
        return std::nullopt;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map);
    const int perModifier = map->keycodes_per_modifier;
    KeyStroke stroke;
    stroke.keycode = key.keycode;
    for (int bit = 0; bit < 8; ++bit) {
        // Modifiers of 0x05 give the first key of Shift (bit 0) and the first key of Control (bit
        // 2).
        if (!(key.modifiers & (1 << bit)))
            continue;
        xcb_keycode_t code = 0;
        for (int i = 0; i < perModifier && !code; ++i)
            code = codes[bit * perModifier + i];
        // A modifier that no key produces cannot be held down, so there is no stroke rather than
        // an incomplete one.
        if (!code) {
            std::free(map);
            return std::nullopt;
        }
        stroke.modifiers.push_back(code);
    }
    std::free(map);
    return stroke;
}

} // namespace nuvrel::x11
