/*
 * Checks card data against the track capacities before a write, and raises a tb::Exception that
 * names the tracks and their limit.
 */
#include "framework/TrackCapacity.h"
#include "framework/TrackCodes.h"
#include "platform/Exceptions.h"

namespace {

[[noreturn]] void TooLong(const std::string &tracks, size_t capacity)
{
    throw tb::Exception("Card data too long: " + tracks + " at most " + std::to_string(capacity) + " characters");
}

} // namespace

void CheckTrackLength(const std::string &text, int track)
{
    // Track numbers outside 1 to 3 pass without a check.
    if (track >= 1 && track <= 3 && text.size() > kTrackCapacity[track])
        TooLong("track " + std::to_string(track) + " holds", kTrackCapacity[track]);
}

void CheckCardLength(const std::string &data, int32_t trackCode)
{
    static const char *const kNames[8] = {"",
                                          "track 1 holds",
                                          "track 2 holds",
                                          "track 3 holds",
                                          "tracks 1 and 2 hold",
                                          "tracks 2 and 3 hold",
                                          "tracks 1 and 3 hold",
                                          "tracks 1, 2 and 3 hold"};
    // Codes outside 1 to 7 are not checked.
    if (trackCode < 1 || trackCode > 7)
        return;
    size_t capacity = 0;
    for (const int t : TracksOfCode(trackCode))
        capacity += kTrackCapacity[t + 1] + (capacity > 0 ? 1 : 0);
    if (data.size() > capacity)
        TooLong(kNames[trackCode], capacity);
}
