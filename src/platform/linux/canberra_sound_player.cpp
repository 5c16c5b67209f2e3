#include "platform/linux/canberra_sound_player.h"

CanberraSoundPlayer::CanberraSoundPlayer() = default;
CanberraSoundPlayer::~CanberraSoundPlayer() = default;
void CanberraSoundPlayer::play(const QString&) {}
