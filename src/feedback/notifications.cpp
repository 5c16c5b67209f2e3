#include "shell/app_delegate.h"

// STUB: owned by the feedback work.
void AppDelegate::requestNotificationAuthorization() {}
void AppDelegate::showNotification(const QString&, const QString&) {}
