/*
 * Leaves the blocking and the result to the alert itself.
 */
#include "widgets/dialog_alerts.h"

#include "widgets/modal_alert.h"

int DialogAlerts::runModal(ModalAlert& alert) {
    return alert.runModal();
}
