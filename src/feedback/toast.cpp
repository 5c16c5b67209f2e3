#include "shell/app_delegate.h"

// STUB: owned by the feedback work.
void AppDelegate::showToast(const QString&, double) {}
