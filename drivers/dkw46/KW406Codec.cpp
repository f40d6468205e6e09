#include "drivers/dkw46/KW406Codec.h"
#include "framework/TrackCapacity.h"
#include "framework/TrackCodes.h"
#include "platform/BadgeDefs.h"
#include "platform/Exceptions.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace {

constexpr uint32_t kReadLimitMs = 2000000;
constexpr uint32_t kInitLimitMs = 800;

std::string Field(int track, const std::string &text) { return std::string{char(ESC), char(track)} + text; }

// The text of a field up to its end sentinel, without its start sentinel: from the second
// character up to the first "?".
std::string UpToEndSentinel(const std::string &text)
{
    const size_t end = text.find('?');
    return end == std::string::npos || end < 1 ? std::string() : text.substr(1, end - 1);
}

// Track 1 or 2 of a card-data block: the text after ESC and the track number, up to the next ESC,
// without its first and last characters (the sentinels). A field that runs to the end of the
// block has the block's closing "?" after its end sentinel: it ends at its first "?".
std::string TrackField(const std::string &block, int track)
{
    const size_t at = block.find(Field(track, {}));
    if (at == std::string::npos)
        return {};
    std::string text = block.substr(at + 2);
    if (text.empty() || text[0] == char(ESC))
        return {};
    const size_t next = text.find(char(ESC));
    if (next == std::string::npos && text.find('?') != std::string::npos)
        return UpToEndSentinel(text);
    text.resize(std::min(next, text.size()));
    return text.size() < 2 ? std::string() : text.substr(1, text.size() - 2);
}

// Track 3, the last field: from its second character up to its first "?"; without a "?", without
// its first and last characters.
std::string Track3Field(const std::string &block)
{
    const size_t at = block.find(Field(3, {}));
    if (at == std::string::npos)
        return {};
    const std::string text = block.substr(at + 2);
    if (text.empty() || text[0] == char(ESC))
        return {};
    if (text.find('?') != std::string::npos)
        return UpToEndSentinel(text);
    return text.size() < 2 ? std::string() : text.substr(1, text.size() - 2);
}

} // namespace

uint8_t KW406CommandCode(char first)
{
    switch (first) {
    case 'r': return CMD_READ;
    case 'w': return CMD_WRITE;
    default: return CMD_INIT;
    }
}

uint32_t KW406ReplyLimitMs(uint8_t op, int32_t timeoutWriteSeconds)
{
    if (op == CMD_READ)
        return kReadLimitMs;
    if (op == CMD_WRITE) {
        if (timeoutWriteSeconds <= 0)
            return kReadLimitMs;
        const uint64_t ms = static_cast<uint64_t>(timeoutWriteSeconds) * 1000u;
        return ms > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                         : static_cast<uint32_t>(ms);
    }
    return kInitLimitMs;
}

std::string KW406WriteCommand(const std::string &data, int32_t track)
{
    if (track < 1 || track > 7)
        throw tb::Exception(kTrackCodeError);
    // An ESC inside the data would start a field of its own, an FS would end the command.
    if (data.find_first_of(std::string{char(ESC), char(FS)}) != std::string::npos)
        throw tb::Exception("Invalid card data: ESC or FS in the data");
    const std::vector<int> &tracks = TracksOfCode(track);
    const std::vector<std::string> parts = tracks.size() == 1 ? std::vector<std::string>{data} : SplitTracks(data);
    if (parts.size() != tracks.size())
        throw tb::Exception("Invalid tracks count");
    std::string block;
    for (size_t i = 0; i < parts.size(); ++i) {
        // No track holds a control character (an STX would open a command on the line, a CR on a
        // single track would be written as data), DEL or a byte above 127.
        for (const char c : parts[i])
            if (static_cast<uint8_t>(c) < 0x20 || static_cast<uint8_t>(c) >= 0x7F)
                throw tb::Exception("Invalid card data: a control character, DEL or a byte above 127");
        CheckTrackLength(parts[i], tracks[i] + 1);
        block += Field(tracks[i] + 1, parts[i]);
    }
    return std::string{'w', char(ESC), 's'} + block + '?' + char(FS);
}

bool ParseKW406CardData(const std::string &reply, int32_t track, std::string &tessera)
{
    tessera.clear();
    if (reply.empty() || reply[0] != 's')
        return false;
    const size_t end = reply.find(std::string{char(FS), char(ESC)}, 1);
    if (end == std::string::npos)
        return false;
    const std::string block = reply.substr(1, end - 1);
    const std::string texts[3] = {TrackField(block, 1), TrackField(block, 2), Track3Field(block)};
    JoinTracks(texts, track, tessera);
    return end + 2 < reply.size() && reply[end + 2] == '0';
}
