#pragma once

#include "desktop/sound_player.h"

#include <memory>

// Event sounds from the desktop's sound theme through libcanberra: "Tink" is
// the theme's "message" event, "Ping" its "complete" event.
//
// Playback runs on a thread of its own, started with the first sound: opening
// the sound system and looking a sound up can take a while, and the caller
// must never wait for it. Without a sound server or without such a sound,
// nothing plays and one line is logged, once for the life of the player; a
// sound that was not found, or a sound system that could not be opened, is
// not tried again.
class CanberraSoundPlayer : public SoundPlayer {
public:
    CanberraSoundPlayer();
    ~CanberraSoundPlayer() override; // waits for the sounds already asked for to be handed over
    void play(const QString& name) override;

    // The theme's event id for a sound name; empty for a name it does not know.
    static QString eventId(const QString& name);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
