#include "shell/app_delegate.h"

// STUB: owned by the startup work.
void AppDelegate::applicationDidFinishLaunching() {}
void AppDelegate::registerShortcuts() {}
void AppDelegate::setApplicationIcon() {}
