/*
 * Maps track codes to track indices, and joins or splits multi-track card data at TrackSeparator.
 */
#include "framework/TrackCodes.h"
#include "platform/BadgeDefs.h"

const std::vector<int> &TracksOfCode(int32_t code)
{
    static const std::vector<int> kTracks[8] = {{}, {0}, {1}, {2}, {0, 1}, {1, 2}, {0, 2}, {0, 1, 2}};
    // Any code outside 1 to 7 maps to the empty entry, so callers get no tracks instead of an
    // out-of-range read.
    return kTracks[code >= 1 && code <= 7 ? code : 0];
}

bool JoinTracks(const std::string (&texts)[3], int32_t code, std::string &out)
{
    const std::vector<int> &tracks = TracksOfCode(code);
    if (tracks.empty())
        return false;
    std::string s;
    for (size_t i = 0; i < tracks.size(); ++i) {
        if (i > 0)
            s += static_cast<char>(TrackSeparator);
        s += texts[tracks[i]];
    }
    out = std::move(s);
    return true;
}

std::vector<std::string> SplitTracks(const std::string &data)
{
    std::vector<std::string> parts;
    if (data.empty())
        return parts;
    size_t from = 0;
    for (;;) {
        const size_t at = data.find(static_cast<char>(TrackSeparator), from);
        // A trailing separator yields a final empty part: "A" followed by a separator splits into
        // "A" and "".
        parts.push_back(data.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            return parts;
        from = at + 1;
    }
}
