#pragma once

#include "desktop/application_object.h"

// The QApplication: its window icon and its quit.
class QtApplicationObject : public ApplicationObject {
public:
    void setApplicationIcon(const QIcon& icon) override;
    // Always ends the program: no window can refuse it.
    void terminate() override;
    // A quit asked for before the event loop ran, which quit() cannot end.
    bool terminationRequested() const { return ending; }

private:
    bool ending = false;
};
