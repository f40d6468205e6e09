// The library's clock under a fuzz target's control. This file's GetTickCount takes the place of
// the platform's in the target's executable, so that time-outs and stale-frame rules run as they
// would over minutes of real time, and every run of an input takes the same course.
#pragma once
#include <cstdint>

namespace tbfuzz {

// Sets the time GetTickCount answers, in milliseconds.
void SetClock(uint32_t ms);
void AdvanceClock(uint32_t ms);
uint32_t Clock();

} // namespace tbfuzz
