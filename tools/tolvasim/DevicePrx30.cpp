// PRX-30 proximity reader. It takes no commands; each card brought into its field is sent as one
// binary frame: STX (02), eight payload bytes, ETX (03). Payload byte 0 is the payload length
// (08), byte 1 the card type (1), bytes 2 to 6 the card identifier (byte 2 the site, bytes 3 to
// 6 the number, least significant byte first), byte 7 the XOR of bytes 0 to 6. Any payload byte
// may be 02 or 03: the frame's length, not its bytes, says where it ends.
#include <random>

#include "Device.h"

namespace tolvasim {

namespace {

constexpr char STX = 0x02, ETX = 0x03;
// Written as payload byte 0, and also the bound for how many payload bytes "truncated" may keep (0
// to 7).
constexpr unsigned char kPayloadLength = 8;
// received_ keeps only the newest this many bytes; older bytes are cut from the front.
constexpr size_t kLogLimit = 65536;
// At ten bytes a frame, the largest flood is 1,000,000 bytes in one send.
constexpr long kFloodLimit = 100000;

// bytes[0] is the site and bytes[1] to bytes[4] the number, least significant first: the order of
// payload bytes 2 to 6.
struct CardId {
    unsigned char bytes[5];
};

std::string TwoHex(unsigned char b)
{
    static const char hex[] = "0123456789ABCDEF";
    // Upper-case, high nibble first: 0x5a gives "5A".
    return std::string{hex[b >> 4], hex[b & 15]};
}

std::string Padded(unsigned long long v, size_t width)
{
    std::string s = std::to_string(v);
    // Zeros are added on the left up to width, and a longer value is kept whole: Padded(7, 3) is
    // "007".
    return s.size() < width ? std::string(width - s.size(), '0') + s : s;
}

std::string HexId(const CardId &id)
{
    std::string hex;
    for (unsigned char b : id.bytes)
        hex += TwoHex(b);
    return hex;
}

// The card identifier in the three forms a host shows it: ten hex digits, site (3 digits) and
// number (10 digits), and the 40-bit value in decimal.
std::string DescribeId(const CardId &id)
{
    // Big-endian over all five bytes, site highest: 01 02 03 04 05 gives 0x0102030405 =
    // 4328719365.
    unsigned long long value = 0;
    for (unsigned char b : id.bytes)
        value = value << 8 | b;
    // Little-endian from bytes 1 to 4. For 01 02 03 04 05 this is 0x05040302 = 84148994, the
    // help's 1/84148994. bytes[4] is widened before the shift by 24 because a promoted int cannot
    // hold 0xFF << 24.
    unsigned long number =
        id.bytes[1] | id.bytes[2] << 8 | id.bytes[3] << 16 | static_cast<unsigned long>(id.bytes[4]) << 24;
    return "hex=" + HexId(id) + " site=" + Padded(id.bytes[0], 3) + " number=" + Padded(number, 10) +
           " decimal=" + std::to_string(value);
}

class Prx30 : public Device {
public:
    Prx30(DeviceHost &host, std::string model, uint32_t seed) : Device(host), model_(std::move(model)), rng_(seed) {}

    std::string Model() const override { return model_; }

    void Received(std::string_view bytes) override
    {
        // The reader has no commands; keep what arrives for "log".
        received_.append(bytes);
        // Trims after appending, so one oversized write still leaves the last kLogLimit bytes.
        if (received_.size() > kLogLimit)
            received_.erase(0, received_.size() - kLogLimit);
        host_.Trace(1, "received " + std::to_string(bytes.size()) +
                           " bytes the reader ignores: " + Quote(std::string(bytes)));
    }

    Outcome Command(const std::vector<Token> &args) override
    {
        const std::string &cmd = args[0].text;
        // All three build a card frame in Present and differ only in how it is spoiled.
        if (cmd == "present" || cmd == "badcheck" || cmd == "truncated")
            return Present(args);
        if (cmd == "flood")
            return Flood(args);
        if (cmd == "log") {
            if (args.size() > 1 && args[1].text == "clear") {
                received_.clear();
                return Outcome::Ok("log cleared");
            }
            if (args.size() > 1)
                return Outcome::Error("log takes no argument but 'clear'");
            // The whole kept input, quoted, with its byte count.
            return Outcome::Ok("log " + std::to_string(received_.size()) + " bytes " + Quote(received_));
        }
        return Outcome::Unknown();
    }

    std::vector<HelpEntry> Help() const override
    {
        return {
            {"present ID|random [type=N]",
             "a card comes into the field: its frame (ID: ten hex digits, or SITE/NUMBER, e.g. 1/84148994)"},
            {"badcheck ID [type=N]", "the card's frame with a wrong check byte"},
            {"truncated ID [N]", "the card's frame cut after N payload bytes (default 5), then ETX"},
            {"flood N ID|random [same]",
             "N frames in one burst: cards counting up from ID (the same card with 'same'), or random ones"},
            {"log [clear]", "bytes the host sent to the reader (it ignores them)"},
        };
    }

    // "-" until a card is first sent; silent presents and floods leave it unchanged.
    std::string Status() const override { return "last=" + (last_.empty() ? std::string("-") : last_); }

private:
    // The eight payload bytes of a card's frame, with a wrong check byte when badCheck.
    static std::string Payload(const CardId &id, long type, bool badCheck)
    {
        // type is already limited to 0-255 by the parser, so the char cast keeps its value as a
        // byte.
        std::string payload{static_cast<char>(kPayloadLength), static_cast<char>(type)};
        for (unsigned char b : id.bytes)
            payload += static_cast<char>(b);
        // The check is the XOR of bytes 0 to 6 starting from 0. The complement always differs from
        // the true value, so badcheck never matches by chance.
        char check = 0;
        for (char c : payload)
            check ^= c;
        if (badCheck)
            check = static_cast<char>(~check);
        payload += check;
        return payload;
    }

    // The identifier as a 40-bit number plus one (wrapping).
    static void Next(CardId &id)
    {
        // Increments from bytes[4] toward bytes[0], stopping at the first byte that does not wrap
        // to 0. This counts up in HexId's order: 01020304FF becomes 0102030500, and FFFFFFFFFF
        // becomes all zero.
        for (int i = 4; i >= 0 && ++id.bytes[i] == 0; --i) {
        }
    }

    static bool ParseId(const std::string &text, CardId &id)
    {
        // A slash selects SITE/NUMBER; otherwise the text must decode to exactly five bytes.
        size_t slash = text.find('/');
        if (slash != std::string::npos) {
            long site = 0, number = 0;
            if (!ParseInt(std::string_view(text).substr(0, slash), 0, 255, site) ||
                !ParseInt(std::string_view(text).substr(slash + 1), 0, 0xffffffffL, number))
                return false;
            id.bytes[0] = static_cast<unsigned char>(site);
            for (int i = 0; i < 4; ++i)
                id.bytes[1 + i] = static_cast<unsigned char>(static_cast<unsigned long>(number) >> (8 * i));
            return true;
        }
        std::string bytes;
        if (!ParseHex(text, bytes) || bytes.size() != 5)
            return false;
        for (int i = 0; i < 5; ++i)
            id.bytes[i] = static_cast<unsigned char>(bytes[i]);
        return true;
    }

    Outcome Present(const std::vector<Token> &args)
    {
        const std::string &cmd = args[0].text;
        const bool truncated = cmd == "truncated";
        if (args.size() < 2 || args.size() > 3)
            return Outcome::Error(cmd +
                                  " needs a card: ten hex digits (0102030405), SITE/NUMBER (1/84148994) or random");
        CardId id{};
        // Only the unquoted word picks a random card; a quoted "random" goes to ParseId and is
        // rejected.
        if (args[1].text == "random" && !args[1].quoted) {
            for (unsigned char &b : id.bytes)
                b = static_cast<unsigned char>(std::uniform_int_distribution<int>(0, 255)(rng_));
        } else if (!ParseId(args[1].text, id)) {
            return Outcome::Error(
                cmd + ": '" + args[1].text +
                "' is no card: ten hex digits (0102030405) or SITE/NUMBER (site 0-255, number 0-4294967295)");
        }
        // Without a third word the type is 1, and truncated keeps 5 payload bytes.
        long type = 1, cut = 5;
        if (args.size() == 3) {
            const std::string &opt = args[2].text;
            // For truncated the third word is a byte count 0-7; for the others it must start with
            // "type=" followed by 0-255. So truncated always uses type 1.
            if (truncated ? !ParseInt(opt, 0, kPayloadLength - 1, cut)
                          : opt.rfind("type=", 0) != 0 || !ParseInt(opt.substr(5), 0, 255, type))
                return Outcome::Error(truncated ? "truncated: the payload bytes to keep are 0-7"
                                                : cmd + ": the option is type=N (0-255)");
        }
        std::string payload = Payload(id, type, cmd == "badcheck");
        std::string text = cmd + " " + DescribeId(id) + (type != 1 ? " type=" + std::to_string(type) : "");
        if (truncated) {
            // Keeps the first cut bytes. With cut 5 that is the length, the type and id bytes 0 to
            // 2, and ETX follows at once, giving a 7-byte frame.
            payload.resize(static_cast<size_t>(cut));
            text += " cut after " + std::to_string(cut) + " bytes";
        }
        // A silent reader sends nothing and does not update last_.
        if (silent_)
            return Outcome::Ok(text + " dropped: the reader is silent");
        last_ = HexId(id);
        // A whole frame is 10 bytes. Payload bytes equal to STX or ETX are not escaped.
        std::string frame = STX + payload + ETX;
        host_.Trace(1, text);
        return Outcome::Ok(text + " (" + std::to_string(frame.size()) + " bytes)", frame);
    }

    // Many cards at once, as a reader in a busy entrance sends them: every frame whole, back to
    // back, written in one piece.
    Outcome Flood(const std::vector<Token> &args)
    {
        long count = 0;
        // "same" is accepted only as the fourth word; any other fourth word is an error.
        const bool same = args.size() == 4 && args[3].text == "same";
        if (args.size() < 3 || args.size() > 4 || (args.size() == 4 && !same) ||
            !ParseInt(args[1].text, 1, kFloodLimit, count))
            return Outcome::Error("flood needs a count (1-" + std::to_string(kFloodLimit) +
                                  ") and a card: flood 100 0102030405 [same], or flood 100 random");
        const bool random = args[2].text == "random" && !args[2].quoted;
        CardId id{};
        if (!random && !ParseId(args[2].text, id))
            return Outcome::Error("flood: '" + args[2].text +
                                  "' is no card: ten hex digits (0102030405) or SITE/NUMBER (site 0-255, number "
                                  "0-4294967295)");
        std::string frames, first;
        // The first frame uses the given card. Later frames count up unless "same" is given, and
        // random draws fresh bytes for every frame.
        for (long i = 0; i < count; ++i) {
            if (random)
                for (unsigned char &b : id.bytes)
                    b = static_cast<unsigned char>(std::uniform_int_distribution<int>(0, 255)(rng_));
            else if (i > 0 && !same)
                Next(id);
            if (i == 0)
                first = HexId(id);
            // Flood frames are always type 1 with a correct check byte.
            frames += STX + Payload(id, 1, false) + ETX;
        }
        // last is the final card sent, which with "same" equals first.
        std::string text = "flood " + std::to_string(count) + " frames first=" + first + " last=" + HexId(id);
        if (silent_)
            return Outcome::Ok(text + " dropped: the reader is silent");
        last_ = HexId(id);
        host_.Trace(1, text);
        return Outcome::Ok(text + " (" + std::to_string(frames.size()) + " bytes)", frames);
    }

    std::string model_;
    std::mt19937 rng_;
    std::string last_; // hex identifier of the last card presented
    std::string received_;
};

} // namespace

std::unique_ptr<Device> CreatePrx30(DeviceHost &host, const std::string &model, uint32_t seed)
{
    return std::make_unique<Prx30>(host, model, seed);
}

} // namespace tolvasim
