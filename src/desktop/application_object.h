#pragma once

#include <QIcon>

// The application itself: its icon and its end.
class ApplicationObject {
public:
    virtual ~ApplicationObject() = default;
    virtual void setApplicationIcon(const QIcon& icon) = 0;
    virtual void terminate() = 0;
};
