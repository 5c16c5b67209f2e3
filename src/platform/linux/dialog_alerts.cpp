/*
 * Runs the alert's own modal call and returns its result unchanged.
 */
#include "platform/linux/dialog_alerts.h"

#include "shell/modal_alert.h"

int DialogAlerts::runModal(ModalAlert& alert) {
    return alert.runModal();
}
