#pragma once

#include "desktop/key_sender.h"

struct xcb_connection_t;

// Keys sent through the XTest extension to whatever window has the focus,
// over the program's own X connection. The keymap is read afresh for every
// combination, so a layout switched meanwhile is followed.
class XTestKeySender : public KeySender {
public:
    // Uses Qt's X connection; without one (not on X), keys cannot be sent.
    XTestKeySender();
    explicit XTestKeySender(xcb_connection_t* connection);
    QString unavailableReason() const override;
    Window activeWindow() override;
    bool anyKeyDown() override;
    bool sendCombination(QKeyCombination combination) override;
    bool activate(const Window& window) override;

private:
    xcb_connection_t* connection = nullptr;
    bool hasXTest = false;
};
