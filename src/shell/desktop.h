/*
 * Bundles references to the desktop services into one value that can be passed and copied cheaply.
 * A copy refers to the same services, so each must outlive every holder. The references are bound
 * at creation and cannot be pointed at another service later.
 */
#pragma once

#include "desktop/application_object.h"
#include "desktop/credential_store.h"
#include "desktop/key_sender.h"
#include "desktop/login_item.h"
#include "desktop/main_queue.h"
#include "desktop/notification_center.h"
#include "desktop/pasteboard.h"
#include "desktop/preferences_store.h"
#include "desktop/shortcut_registry.h"
#include "desktop/sound_player.h"
#include "desktop/status_item.h"
#include "widgets/alerts.h"

// The desktop services the delegate works through; real backends in
// platform/linux, inspectable fakes in tests/fakes.
struct Desktop {
    PreferencesStore& preferences;
    CredentialStore& credentials;
    StatusItem& statusItem;
    Pasteboard& pasteboard;
    Alerts& alerts;
    NotificationCenter& notifications;
    SoundPlayer& sounds;
    ShortcutRegistry& shortcuts;
    MainQueue& mainQueue;
    ApplicationObject& application;
    LoginItem& loginItem;
    KeySender& keys;
};
