#include "shell/app_delegate.h"

// STUB: owned by the dialogs work.
void AppDelegate::selectPrompt(const MenuItem&) {}
void AppDelegate::createPrompt() {}
void AppDelegate::editSelectedPrompt() {}
void AppDelegate::deleteSelectedPrompt() {}
