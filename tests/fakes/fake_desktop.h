#pragma once

// One delegate wired to fakes and a real preferences file in a temporary folder.

#include "fakes.h"
#include "platform/linux/qsettings_preferences.h"
#include "platform/linux/qt_main_queue.h"
#include "shell/app_delegate.h"

#include <QTemporaryDir>

#include <memory>

struct FakeDesktop {
    QTemporaryDir dir;
    std::unique_ptr<QSettingsPreferences> preferences;
    FakeCredentialStore credentials;
    FakeStatusItem statusItem;
    FakePasteboard pasteboard;
    FakeAlerts alerts;
    FakeNotificationCenter notifications;
    FakeSoundPlayer sounds;
    FakeShortcutRegistry shortcuts;
    QtMainQueue mainQueue;
    FakeApplicationObject application;

    FakeDesktop() : preferences(std::make_unique<QSettingsPreferences>(preferencesPath())) {}

    QString preferencesPath() const { return dir.path() + QStringLiteral("/nuvrel/nuvrel.conf"); }

    Desktop desktop() {
        return Desktop{*preferences,  credentials, statusItem, pasteboard, alerts,
                       notifications, sounds,      shortcuts,  mainQueue,  application};
    }

    std::unique_ptr<AppDelegate> makeDelegate() { return std::make_unique<AppDelegate>(desktop()); }
};
