// Another X client for the shortcut tests. Tries to grab a combination (the
// portable QKeySequence text) on the root window in every CapsLock/NumLock
// state and prints "grabbed" or "taken". With "hold" it keeps the grab until
// its standard input closes.
#include "platform/linux/xcb_keys.h"

#include <QKeySequence>
#include <QString>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: x_grab_probe COMBINATION [hold]\n");
        return 2;
    }
    const QKeySequence sequence =
        QKeySequence::fromString(QString::fromUtf8(argv[1]), QKeySequence::PortableText);
    const bool hold = argc > 2 && QString::fromUtf8(argv[2]) == QLatin1String("hold");
    if (sequence.isEmpty())
        return 2;

    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c))
        return 3;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&screens);
    const xcb_window_t root = screens.data->root;

    nuvrel::x11::KeyboardLayout layout;
    layout.load(c);
    const auto grabs = layout.grabsFor(sequence[0]);
    if (grabs.isEmpty()) {
        std::puts("unmapped");
        return 4;
    }
    bool ok = true;
    for (const auto& g : grabs) {
        for (auto variant : layout.lockVariants()) {
            const auto cookie =
                xcb_grab_key_checked(c, 0, root, static_cast<uint16_t>(g.modifiers | variant),
                                     g.keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
                ok = false;
                std::free(error);
            }
        }
    }
    std::puts(ok ? "grabbed" : "taken");
    std::fflush(stdout);
    if (hold) {
        while (std::fgetc(stdin) != EOF) {
        }
    }
    xcb_disconnect(c);
    return 0;
}
