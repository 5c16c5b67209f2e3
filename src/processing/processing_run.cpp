#include "shell/app_delegate.h"

// STUB: owned by the main-job work.
void AppDelegate::processClipboardText() {}
void AppDelegate::deliverProcessingResult(const ProviderOutcome&, const QString&) {}
ProcessingSettings AppDelegate::makeProcessingSettings() const { return {}; }
