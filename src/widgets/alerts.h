#pragma once

class ModalAlert;

// Runs modal alerts. The real backend shows the dialog; the test fake answers
// from a script and keeps what it was shown.
class Alerts {
public:
    virtual ~Alerts() = default;
    // Returns 1000, 1001, 1002... for the first, second, third button.
    virtual int runModal(ModalAlert& alert) = 0;
};
