#pragma once

#include <QString>

// Named event sounds ("Tink", "Ping"). Plays asynchronously; an unknown name
// or a machine without sound plays nothing.
class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    virtual void play(const QString& name) = 0;
};
