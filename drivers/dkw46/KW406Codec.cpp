#include "drivers/dkw46/KW406Codec.h"
#include "framework/TrackCapacity.h"
#include "platform/BadgeDefs.h"
#include "platform/Exceptions.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace {

constexpr uint32_t kReadLimitMs = 2000000;
constexpr uint32_t kInitLimitMs = 800;

// The parts of multi-track data: split at TrackSeparator; empty data has none, and the text after
// the last separator is always a part.
std::vector<std::string> SplitTracks(const std::string &data)
{
    std::vector<std::string> parts;
    if (data.empty())
        return parts;
    size_t from = 0;
    for (;;) {
        const size_t at = data.find(TrackSeparator, from);
        if (at == std::string::npos) {
            parts.push_back(data.substr(from));
            return parts;
        }
        parts.push_back(data.substr(from, at - from));
        from = at + 1;
    }
}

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
        throw tb::Exception("Tack value invalid: use 1 to 7");
    // An ESC inside the data would start a field of its own, an FS would end the command.
    if (data.find_first_of(std::string{char(ESC), char(FS)}) != std::string::npos)
        throw tb::Exception("Invalid card data: ESC or FS in the data");
    // No track holds a control character (an STX would open a command on the line, a CR on a
    // single track would be written as data), DEL or a byte above 127.
    auto writable = [](const std::string &text) {
        for (const char c : text)
            if (static_cast<uint8_t>(c) < 0x20 || static_cast<uint8_t>(c) >= 0x7F)
                throw tb::Exception("Invalid card data: a control character, DEL or a byte above 127");
    };
    std::string block;
    if (track <= 3) {
        writable(data);
        CheckTrackLength(data, track);
        block = Field(track, data);
    } else {
        static const std::vector<int> kTracksOf[] = {{1, 2}, {2, 3}, {1, 3}, {1, 2, 3}};
        const std::vector<int> &tracks = kTracksOf[track - 4];
        const std::vector<std::string> parts = SplitTracks(data);
        if (parts.size() != tracks.size())
            throw tb::Exception("Invalid tracks count");
        for (size_t i = 0; i < parts.size(); ++i) {
            writable(parts[i]);
            CheckTrackLength(parts[i], tracks[i]);
            block += Field(tracks[i], parts[i]);
        }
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
    const std::string t1 = TrackField(block, 1), t2 = TrackField(block, 2), t3 = Track3Field(block);
    const std::string sep(1, TrackSeparator);
    switch (track) {
    case 1: tessera = t1; break;
    case 2: tessera = t2; break;
    case 3: tessera = t3; break;
    case 4: tessera = t1 + sep + t2; break;
    case 5: tessera = t2 + sep + t3; break;
    case 6: tessera = t1 + sep + t3; break;
    case 7: tessera = t1 + sep + t2 + sep + t3; break;
    default: break;
    }
    return end + 2 < reply.size() && reply[end + 2] == '0';
}
