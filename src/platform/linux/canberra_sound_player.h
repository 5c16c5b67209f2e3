#pragma once

#include "shell/desktop/sound_player.h"

// STUB: replaced by the feedback work.
// Event sounds from the desktop's sound theme through libcanberra.
class CanberraSoundPlayer : public SoundPlayer {
public:
    CanberraSoundPlayer();
    ~CanberraSoundPlayer() override;
    void play(const QString& name) override;
};
