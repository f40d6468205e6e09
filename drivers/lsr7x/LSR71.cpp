#include "drivers/lsr7x/LSR71.h"

namespace {
const BadgeReaderRegistration registration({"LSR-71"}, BadgeReaderClassOf<TLSR71BadgeReader>());
} // namespace

void TLSR71BadgeReader::SetTrack(int32_t value)
{
    // The protocol was created with track 2 and keeps it.
    fTrack = 2;
    if (value != 2)
        throw tb::Exception("Invalid track value: only track 2 is enabled");
}
