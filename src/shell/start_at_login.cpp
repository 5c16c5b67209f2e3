#include "shell/app_delegate.h"

bool AppDelegate::setStartsAtLogin(bool on) {
    const LoginItem::Result result = desktop.loginItem.setEnabled(on);
    if (!result.ok)
        showAlert(on ? QStringLiteral("Could not turn on Start at Login")
                     : QStringLiteral("Could not turn off Start at Login"),
                  result.error);
    // The menu and the settings window show what the desktop will do, which
    // after a failure is what it did before.
    setupMenu();
    Q_EMIT switchSettingChanged();
    return result.ok;
}
