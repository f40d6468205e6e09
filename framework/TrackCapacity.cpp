#include "framework/TrackCapacity.h"
#include "platform/Exceptions.h"

namespace {

[[noreturn]] void TooLong(const std::string &tracks, size_t capacity)
{
    throw tb::Exception("Card data too long: " + tracks + " at most " + std::to_string(capacity) + " characters");
}

} // namespace

void CheckTrackLength(const std::string &text, int track)
{
    if (track >= 1 && track <= 3 && text.size() > kTrackCapacity[track])
        TooLong("track " + std::to_string(track) + " holds", kTrackCapacity[track]);
}

void CheckCardLength(const std::string &data, int32_t trackCode)
{
    // The tracks of each code, in the order 1, 2, 3.
    static const int kTracks[8][3] = {{}, {1}, {2}, {3}, {1, 2}, {2, 3}, {1, 3}, {1, 2, 3}};
    static const char *const kNames[8] = {
        "", "track 1 holds", "track 2 holds", "track 3 holds", "tracks 1 and 2 hold", "tracks 2 and 3 hold",
        "tracks 1 and 3 hold", "tracks 1, 2 and 3 hold"};
    if (trackCode < 1 || trackCode > 7)
        return;
    size_t capacity = 0;
    for (int t : kTracks[trackCode])
        if (t != 0)
            capacity += kTrackCapacity[t] + (capacity > 0 ? 1 : 0);
    if (data.size() > capacity)
        TooLong(kNames[trackCode], capacity);
}
