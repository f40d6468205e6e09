// LSR-73 swipes: magnetic track text ending in CR, sent by the reader unasked.
#include "swipe/FamilyPaths.h"
#include "swipe/UnaskedFrames.h"

namespace swipebench {

std::string SwipeOf(long id) { return "%B" + std::to_string(id) + "^BENCH/CARD?;" + std::to_string(id) + "=4912?\r"; }

void Lsr73SwipeToHost(int samples)
{
    PtyFloor(samples, 2, SwipeOf);
    Pty pty;
    UnaskedFramesToHost(samples, "LSR-73", pty, {}, SwipeOf);
}

} // namespace swipebench
