/*
 * Groups the desktop services by reference so they travel as a single parameter. The struct owns
 * none of them: its creator keeps them alive while a copy is in use. A positional initialiser has
 * to follow the order of the fields.
 */
#pragma once

#include "shell/desktop/alerts.h"
#include "shell/desktop/application_object.h"
#include "shell/desktop/credential_store.h"
#include "shell/desktop/main_queue.h"
#include "shell/desktop/notification_center.h"
#include "shell/desktop/pasteboard.h"
#include "shell/desktop/preferences_store.h"
#include "shell/desktop/shortcut_registry.h"
#include "shell/desktop/sound_player.h"
#include "shell/desktop/status_item.h"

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
};
