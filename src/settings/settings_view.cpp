#include "shell/app_delegate.h"

// STUB: owned by the settings-window work.
void AppDelegate::showSettingsWindow() {}
