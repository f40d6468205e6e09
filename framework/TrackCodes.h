// Track codes, shared by every reader and encoder: 1, 2, 3 that track alone; 4 tracks 1 and 2;
// 5 tracks 2 and 3; 6 tracks 1 and 3; 7 tracks 1, 2 and 3. Card data of several tracks is their
// texts in the order 1, 2, 3 joined by TrackSeparator.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The error of a track code outside 1 to 7, for a reader or encoder that takes all seven.
inline constexpr const char *kTrackCodeError = "Tack value invalid: use 1 to 7";

// The tracks (0 for track 1, 1 for track 2, 2 for track 3) of a code, in order; empty for a code
// outside 1 to 7.
const std::vector<int> &TracksOfCode(int32_t code);

// The card data of a code from the texts of the three tracks (or of three number forms): false,
// out unchanged, for a code outside 1 to 7.
bool JoinTracks(const std::string (&texts)[3], int32_t code, std::string &out);

// The parts of multi-track data, split at TrackSeparator: none for an empty text; the text after
// the last separator always counts.
std::vector<std::string> SplitTracks(const std::string &data);
