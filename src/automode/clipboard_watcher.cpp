#include "shell/app_delegate.h"

// STUB: owned by the main-job work.
void AppDelegate::toggleAutoMode() {}
void AppDelegate::startClipboardMonitoring() {}
void AppDelegate::stopClipboardMonitoring() {}
void AppDelegate::checkClipboard() {}
void AppDelegate::announceCapturedText() {}
