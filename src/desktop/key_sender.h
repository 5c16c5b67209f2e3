#pragma once

#include <QKeyCombination>
#include <QString>

#include <functional>

// Types keys into the window the user works in, and tells which window that
// is: what replacing a selection in place needs of the desktop. X11 sends
// keys with XTest; a Wayland desktop may offer its RemoteDesktop portal.
class KeySender {
public:
    struct Window {
        quint64 id = 0; // 0: none can be told
        // The window's WM_CLASS, instance and class joined by a space; empty
        // where the desktop does not tell (Wayland).
        QString windowClass;
        bool isKnown() const { return id != 0; }
        friend bool operator==(const Window&, const Window&) = default;
    };

    virtual ~KeySender() = default;
    // Empty when keys can be sent; otherwise why not, for the user.
    virtual QString unavailableReason() const = 0;
    bool canSendKeys() const { return unavailableReason().isEmpty(); }
    // The window that has the keyboard now.
    virtual Window activeWindow() = 0;
    // Whether any key, a modifier or any other, is held down now. A key sent
    // while the user still holds a modifier would be a different shortcut.
    virtual bool anyKeyDown() = 0;
    // Presses `combination` and releases it again, with the keys that type it
    // in the active layout, or in the first layout that has it. False when no
    // key types it or the desktop refused.
    virtual bool sendCombination(QKeyCombination combination) = 0;
    // Hands the keyboard back to `window` once one of the program's own
    // windows has had it. Asking is all it does: the window manager may
    // take a moment, or say no. False where the desktop lets no program
    // move the focus (Wayland gives it back itself when a window closes).
    virtual bool activate(const Window& window) {
        (void)window;
        return false;
    }

    // Whether activeWindow() names the window's class, so that a terminal
    // can be told apart from other windows.
    virtual bool tellsWindowClasses() const { return true; }
    // Replacing is wanted (the switch is on): a desktop that asks the user's
    // permission to type asks now, not in the middle of a run. Asks again
    // after a refusal.
    virtual void prepare() {}
    // Runs after each change of unavailableReason() that came from the
    // desktop, not from a call.
    virtual void setAvailabilityHandler(std::function<void()> handler) {
        static_cast<void>(handler);
    }
};
