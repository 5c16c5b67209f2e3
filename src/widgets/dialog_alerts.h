#pragma once

#include "widgets/alerts.h"

// Shows the alert as a real modal dialog.
class DialogAlerts : public Alerts {
public:
    int runModal(ModalAlert& alert) override;
};
