/*
 * Keeps one millisecond counter that only the harness moves, and answers GetTickCount from it.
 */
#include "FuzzClock.h"
#include "tbplatform.h"

namespace {
uint32_t g_now = 0;
}

namespace tbfuzz {

void SetClock(uint32_t ms) { g_now = ms; }
void AdvanceClock(uint32_t ms) { g_now += ms; }
uint32_t Clock() { return g_now; }

} // namespace tbfuzz

extern "C" DWORD GetTickCount(void) { return tbfuzz::Clock(); }
