// Readers that send a frame for every card without being asked (swipe readers, proximity
// readers): the bench writes the frames on the pty one at a time, each a couple of milliseconds
// after the host callback of the one before.
#pragma once
#include "swipe/BenchSupport.h"

#include <string>

namespace swipebench {

// Starts a reader of model on pty (or on port, when given), lets configure set it up, writes
// samples frames frameOf(0), frameOf(1), ... and prints the line "frame to host callback (model)".
void UnaskedFramesToHost(int samples, const char *model, const Pty &pty, const std::string &port,
                         const FrameOf &frameOf, void (*configure)(int32_t handle) = nullptr);

} // namespace swipebench
