// PRX-30 card frames: the reader sends one per card unasked. The reader takes its port by COM
// number, from the port map, and reads the decimal form of the card's number (track code 3).
#include "swipe/FamilyPaths.h"
#include "swipe/UnaskedFrames.h"

#include <cstdint>

namespace swipebench {

namespace {

// The frame of the card whose 40-bit identifier is id: STX, a payload of eight bytes (a first byte,
// card type 1, the identifier's five bytes, the XOR of those seven), ETX.
std::string PrxFrameOf(long id)
{
    std::string payload = {8, 1};
    for (int shift = 32; shift >= 0; shift -= 8)
        payload += static_cast<char>((static_cast<uint64_t>(id) >> shift) & 0xFF);
    char check = 0;
    for (char c : payload)
        check ^= c;
    return "\x02" + payload + check + "\x03";
}

} // namespace

void Prx30FrameToHost(int samples)
{
    Pty pty;
    MapPort("COM200", pty.path);
    UnaskedFramesToHost(samples, "PRX-30", pty, "COM200", PrxFrameOf, [](int32_t handle) { TBSetTrack(handle, 3); });
}

} // namespace swipebench
