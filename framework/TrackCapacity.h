// How much a magnetic track can hold, so that a writer refuses card data no card could take
// before anything is sent.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The most characters track 1, 2 or 3 holds on any card: 79 on track 1 (7-bit characters at
// 210 bpi), 107 on tracks 2 and 3 (5-bit characters at 210 bpi, a density track 2 may be written
// at too).
constexpr size_t kTrackCapacity[4] = {0, 79, 107, 107};

// Raises tb::Exception "Card data too long: track N holds at most M characters" when text is
// longer than track (1 to 3) can hold.
void CheckTrackLength(const std::string &text, int track);

// The same for the whole card data of a track code (1 to 7): at most what its tracks hold
// together, with a TrackSeparator between them.
void CheckCardLength(const std::string &data, int32_t trackCode);
