#pragma once

#include "desktop/application_object.h"

// The QApplication: its window icon and its quit.
class QtApplicationObject : public ApplicationObject {
public:
    void setApplicationIcon(const QIcon& icon) override;
    void terminate() override;
};
