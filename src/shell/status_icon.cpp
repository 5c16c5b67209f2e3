#include "shell/app_delegate.h"

// STUB: owned by the startup work.
const QString AppDelegate::nuvrelIconSVG;
const QString AppDelegate::nuvrelColoredIconSVG;
const QString AppDelegate::nuvrelGreenIconSVG;
const QString AppDelegate::nuvrelYellowIconSVG;
void AppDelegate::updateStatusIcon() {}
