#pragma once

#include "desktop/clipboard_snapshot.h"

#include <chrono>

namespace nuvrel::x11 {

// Reads every format of the X CLIPBOARD selection over a connection of its
// own, so that it may run on any thread: an owner that is slow, never
// answers or sends without end holds up only the caller, and no longer than
// `time`. Formats beyond `size` bytes in all are left out. The protocol's
// own targets (TARGETS, MULTIPLE, TIMESTAMP, SAVE_TARGETS) and the images a
// Qt owner converts on request from the one it holds are not read.
ClipboardSnapshot
readClipboardSnapshot(std::chrono::milliseconds time = ClipboardSnapshot::timeLimit,
                      qsizetype size = ClipboardSnapshot::sizeLimit);

} // namespace nuvrel::x11
