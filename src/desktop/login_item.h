#pragma once

#include <QString>

// Whether the desktop starts Nuvrel with the session.
class LoginItem {
public:
    virtual ~LoginItem() = default;

    struct Result {
        bool ok = false;
        QString error; // why not, in words a user can act on
    };

    virtual bool isEnabled() const = 0;
    virtual Result setEnabled(bool enabled) = 0;
};
