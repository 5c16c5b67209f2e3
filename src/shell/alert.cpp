#include "shell/app_delegate.h"

// STUB: owned by the dialogs work (ModalAlert lives beside it).
void AppDelegate::showAlert(const QString&, const QString&) {}
