#include "shell/app_delegate.h"

// STUB: owned by the dialogs work.
void AppDelegate::cycleLanguage() {}
void AppDelegate::switchToLanguage(Language) {}
void AppDelegate::registerLanguageShortcuts() {}
void AppDelegate::manageLanguagePreferences() {}
void AppDelegate::toggleFavorite(QAbstractButton*) {}
void AppDelegate::toggleCycling(QAbstractButton*) {}
void AppDelegate::setLanguageShortcut(QAbstractButton*) {}
