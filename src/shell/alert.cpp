/*
 * Builds a one-button warning on the stack and hands it to the desktop's alerts service to run.
 */
#include "shell/app_delegate.h"
#include "widgets/modal_alert.h"

void AppDelegate::showAlert(const QString& title, const QString& message) {
    ModalAlert alert;
    alert.setMessageText(title);
    alert.setInformativeText(message);
    alert.setAlertStyle(ModalAlert::Style::warning);
    alert.addButtonWithTitle(QStringLiteral("OK"));
    desktop.alerts.runModal(alert);
}
