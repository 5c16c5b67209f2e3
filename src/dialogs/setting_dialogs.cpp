#include "shell/app_delegate.h"

// STUB: owned by the dialogs work.
void AppDelegate::setAPIKey() {}
void AppDelegate::setCustomModelDialog() {}
void AppDelegate::setShortcuts() {}
void AppDelegate::showAbout() {}
