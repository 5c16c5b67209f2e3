#include "shell/app_delegate.h"

// STUB: owned by the main-job work.
void AppDelegate::setupMenu() {}
void AppDelegate::performAction(const MenuItem&) {}
void AppDelegate::toggleShowNotifications() {}
void AppDelegate::toggleNotificationSounds() {}
void AppDelegate::selectProvider(const MenuItem&) {}
void AppDelegate::selectLanguage(const MenuItem&) {}
void AppDelegate::terminate() {}
