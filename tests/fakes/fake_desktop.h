#pragma once

// One delegate wired to fakes and a real preferences file in a temporary folder.
// A test that needs a real backend, or a fake that records more, swaps that
// one service and keeps the rest; the preferences file stays real throughout.

#include "fakes.h"
#include "platform/linux/qsettings_preferences.h"
#include "platform/linux/qt_main_queue.h"
#include "platform/linux/xdg_autostart.h"
#include "shell/app_delegate.h"

#include <QTemporaryDir>

#include <functional>
#include <memory>

// The services put in place of the fakes; those left empty stay the fakes.
struct DesktopSwaps {
    CredentialStore* credentials = nullptr;
    StatusItem* statusItem = nullptr;
    Pasteboard* pasteboard = nullptr;
    Alerts* alerts = nullptr;
    NotificationCenter* notifications = nullptr;
    SoundPlayer* sounds = nullptr;
    ShortcutRegistry* shortcuts = nullptr;
    MainQueue* mainQueue = nullptr;
    ApplicationObject* application = nullptr;
    LoginItem* loginItem = nullptr;
    KeySender* keys = nullptr;
};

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
    FakeKeySender keys;
    // The real autostart entry, kept inside the temporary folder.
    XdgAutostart loginItem{dir.path() + QStringLiteral("/autostart/nuvrel.desktop"),
                           QStringLiteral(":/applications/nuvrel.desktop"),
                           QStringLiteral("/usr/bin/nuvrel")};

    using PreferencesOpener =
        std::function<std::unique_ptr<QSettingsPreferences>(const QString& path)>;

    FakeDesktop()
        : FakeDesktop(
              [](const QString& path) { return std::make_unique<QSettingsPreferences>(path); }) {}
    // `open` makes the one object that reads and writes the preferences
    // file, for a test that watches those reads and writes.
    explicit FakeDesktop(const PreferencesOpener& open) : preferences(open(preferencesPath())) {}

    QString preferencesPath() const { return dir.path() + QStringLiteral("/nuvrel/nuvrel.conf"); }

    Desktop desktop(const DesktopSwaps& swaps = {}) {
        return Desktop{*preferences,
                       pick(swaps.credentials, credentials),
                       pick(swaps.statusItem, statusItem),
                       pick(swaps.pasteboard, pasteboard),
                       pick(swaps.alerts, alerts),
                       pick(swaps.notifications, notifications),
                       pick(swaps.sounds, sounds),
                       pick(swaps.shortcuts, shortcuts),
                       pick(swaps.mainQueue, mainQueue),
                       pick(swaps.application, application),
                       pick(swaps.loginItem, loginItem),
                       pick(swaps.keys, keys)};
    }

    std::unique_ptr<AppDelegate> makeDelegate(const DesktopSwaps& swaps = {}) {
        return std::make_unique<AppDelegate>(desktop(swaps));
    }

private:
    template <typename Service, typename Fake> static Service& pick(Service* swap, Fake& fake) {
        return swap ? *swap : static_cast<Service&>(fake);
    }
};
