// The few services of the operating system that the portable code needs, one backend per system
// (platform/linux/System.cpp, platform/win32/System.cpp).
#pragma once
#include <ctime>
#include <string>

namespace tb {

// The system's id of the calling thread: nonzero, unique among the threads running now.
int CurrentThreadId();

// Thread priorities from lowest to highest: idle, lowest, lower, normal, higher, highest,
// time critical (the order of TThreadPriority).
enum class TSystemPriority { Idle, Lowest, Lower, Normal, Higher, Highest, TimeCritical };
// Applies a priority to the running thread with id threadId; a raise the process may not make is
// ignored (false).
bool SetThreadPriorityOf(int threadId, TSystemPriority priority);

// The offset of local time from UTC at the moment t, in seconds (east positive).
long LocalUtcOffset(std::time_t t);

// Writes text to standard error in one go (retrying partial writes); nothing when there is none.
void WriteStandardError(const std::string &text);

} // namespace tb
