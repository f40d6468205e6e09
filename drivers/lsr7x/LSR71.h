// The LSR-71 swipe reader: an LSR-73 whose head reads track 2 only.
#pragma once
#include "drivers/lsr7x/LSR73.h"

class TLSR71BadgeReader : public TLSR73BadgeReader {
public:
    using TLSR73BadgeReader::TLSR73BadgeReader;

    const TBadgeReaderClass *ClassType() const override { return BadgeReaderClassOf<TLSR71BadgeReader>(); }
    static bool TrackSupported(int32_t trackcode) { return trackcode == 2; }
    static constexpr const char *TrackError = "Invalid track value: only track 2 is enabled";
};
