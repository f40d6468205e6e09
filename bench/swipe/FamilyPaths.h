// The benchmark's sections: for each device family, the time from the last byte (or report) of a
// card leaving the bench to the host callback of its card read, beside its floor; then the load
// and idle sections. Each prints its own lines.
#pragma once
#include <string>

namespace swipebench {

// The LSR-73 swipe of card id: tracks 1 and 2 holding its number, then CR.
std::string SwipeOf(long id);

// LSR-73 swipes, 2 ms apart, after their pty floor.
void Lsr73SwipeToHost(int samples);
// LSW-71 card frames, each answering a read the library armed, after their pty floor.
void Lsw71ReadToHost(int samples);
// PRX-30 card frames at the pace of the LSR-73 swipes (whose floor stands for them).
void Prx30FrameToHost(int samples);
// EN-20 read replies, a card taken in and read, after their pty floor.
void En20ReadToHost(int samples);
// DKW-46 card-data replies, each answering a read the library armed, after their pty floor.
void Dkw46ReadToHost(int samples);
// LSU-20 card reports through the virtual HID layer, after their socket floor.
void Lsu20ReportToHost(int samples);

// readers LSR-73 readers in one host thread, each swiped 10 times a second for seconds.
void Load(int readers, int seconds);
// What one bare wake-up costs, then one idle active LSR-73 reader and readers of them in one host
// thread, each for seconds.
void Idle(int readers, int seconds);

} // namespace swipebench
