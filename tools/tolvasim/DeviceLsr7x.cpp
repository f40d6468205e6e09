// LSR-7x swipe readers (LSR-73, PXD-800, PXD-900 read tracks 1-3; LSR-71 reads track 2). The
// reader never takes commands: after each swipe it sends the tracks it read as ASCII text,
// track 1 as "%...?", track 2 as ";...?", track 3 as "+...?" (or ";...?" on readers that mark
// track 3 like track 2), either closed by CR or framed by STX ... ETX.
#include <random>

#include "Card.h"
#include "Device.h"

namespace tolvasim {

namespace {

// The reader only sends and never answers. Each swipe command builds the whole byte string at once
// and returns it in the Outcome. The frame, t3, lrc and heads settings decide how those bytes
// look.
class Lsr7x : public Device {
public:
    // heads_ is computed from model_, not from the moved-from model. This works because model_ is
    // declared before heads_ and is therefore initialised first.
    Lsr7x(DeviceHost &host, std::string model, uint32_t seed)
        : Device(host), model_(std::move(model)), rng_(seed), heads_(SameName(model_, "LSR-71") ? "2" : "123")
    {
    }

    std::string Model() const override { return model_; }

    void Received(std::string_view bytes) override
    {
        // The reader has no commands; keep what arrives for "log".
        received_.append(bytes);
        // Trims from the front, so the log keeps the newest 64 KiB the host sent.
        if (received_.size() > kLogLimit)
            received_.erase(0, received_.size() - kLogLimit);
        host_.Trace(1, "received " + std::to_string(bytes.size()) +
                           " bytes the reader ignores: " + Quote(std::string(bytes)));
    }

    Outcome Command(const std::vector<Token> &args) override
    {
        const std::string &cmd = args[0].text;
        if (cmd == "swipe")
            return Swipe(args);
        if (cmd == "random") {
            if (args.size() > 1)
                return Outcome::Error("random takes no arguments");
            return SwipeCard(RandomCard(rng_));
        }
        if (cmd == "set")
            return Set(args);
        if (cmd == "log") {
            if (args.size() > 1 && args[1].text == "clear") {
                received_.clear();
                return Outcome::Ok("log cleared");
            }
            if (args.size() > 1)
                return Outcome::Error("log takes no argument but 'clear'");
            return Outcome::Ok("log " + std::to_string(received_.size()) + " bytes " + Quote(received_));
        }
        return Outcome::Unknown();
    }

    std::vector<HelpEntry> Help() const override
    {
        return {
            {"swipe t1=TEXT t2=TEXT t3=TEXT", "swipe a card with these tracks (any subset; a bare TEXT is track 2)"},
            {"swipe random | random", "swipe a made-up card; the reply names its tracks"},
            {"set frame cr|stx", "close each swipe with CR (default) or frame it STX ... ETX"},
            {"set t3 +|;", "start sentinel of track 3: '+' (default) or ';'"},
            {"set lrc on|off", "send a check character after each track's '?' (default off)"},
            {"set heads 123|2|...", "tracks the reader's head reads (LSR-71: 2, others: 123)"},
            {"log [clear]", "bytes the host sent to the reader (it ignores them)"},
        };
    }

    std::string Status() const override
    {
        return std::string("frame=") + (stx_ ? "stx" : "cr") + " t3=" + Quote(std::string(1, t3Mark_)) +
               " lrc=" + (lrc_ ? "on" : "off") + " heads=" + heads_;
    }

private:
    static constexpr size_t kLogLimit = 65536;

    Outcome Swipe(const std::vector<Token> &args)
    {
        // Only an unquoted "random" swipes a made-up card; a quoted one goes to ParseTracks.
        if (args.size() == 2 && args[1].text == "random" && !args[1].quoted)
            return SwipeCard(RandomCard(rng_));
        if (args.size() < 2)
            return Outcome::Error("swipe needs tracks, e.g. swipe t2=1234567890");
        Card card;
        std::string error;
        if (!ParseTracks(args, 1, card, error))
            return Outcome::Error("swipe: " + error);
        return SwipeCard(card);
    }

    // The card is taken by value, so removing the tracks this head cannot read does not touch the
    // caller's card. The reply names the tracks that were removed.
    Outcome SwipeCard(Card card)
    {
        std::string skipped;
        for (int t = 0; t < 3; ++t)
            if (card.track[t] && heads_.find(static_cast<char>('1' + t)) == std::string::npos) {
                card.track[t].reset();
                skipped += " t" + std::to_string(t + 1);
            }
        std::string text = "swipe " + DescribeTracks(card);
        if (!skipped.empty())
            text += " (not read by this head:" + skipped + ")";
        // A silent reader sends nothing, but the command still succeeds and reports the swipe.
        if (silent_)
            return Outcome::Ok(text + " dropped: the reader is silent");

        std::string bytes;
        if (stx_)
            bytes += '\x02';
        for (int t = 0; t < 3; ++t) {
            if (!card.track[t])
                continue;
            // Example: track 2 "1234" is sent as ";1234?".
            char start = t == 0 ? '%' : t == 1 ? ';' : t3Mark_;
            std::string tr = start + *card.track[t] + '?';
            bytes += tr;
            if (lrc_)
                bytes += Lrc(tr, t == 0);
        }
        // One terminator closes the whole swipe. Example with CR framing: t1 "AB" and t2 "12" give
        // "%AB?;12?\r", 9 bytes.
        bytes += stx_ ? '\x03' : '\r';
        return Outcome::Ok(text + " (" + std::to_string(bytes.size()) + " bytes)", bytes);
    }

    // Longitudinal check character of a track as a reader sends it in ASCII: the XOR of the
    // characters' codes in the track's character set (6-bit from space for track 1, 4-bit from
    // '0' for tracks 2 and 3), sent back in that set.
    static char Lrc(const std::string &track, bool alpha)
    {
        // Example for ";12?" on track 2: 0x0B ^ 1 ^ 2 ^ 0x0F = 7, sent as '7'.
        unsigned base = alpha ? 0x20 : 0x30, mask = alpha ? 0x3f : 0x0f;
        unsigned x = 0;
        for (unsigned char c : track)
            x ^= (c - base) & mask;
        return static_cast<char>(base + (x & mask));
    }

    Outcome Set(const std::vector<Token> &args)
    {
        if (args.size() != 3)
            return Outcome::Error("set needs a name and a value: set frame stx");
        const std::string &name = args[1].text, &value = args[2].text;
        if (name == "frame") {
            if (value != "cr" && value != "stx")
                return Outcome::Error("set frame: use cr or stx");
            // The STX setting takes effect on the next swipe; bytes already sent are unaffected.
            stx_ = value == "stx";
        } else if (name == "t3") {
            if (value == "+" || value == "plus")
                t3Mark_ = '+';
            else if (value == ";" || value == "semicolon")
                t3Mark_ = ';';
            else
                return Outcome::Error("set t3: use + or ;");
        } else if (name == "lrc") {
            if (value != "on" && value != "off")
                return Outcome::Error("set lrc: use on or off");
            lrc_ = value == "on";
        } else if (name == "heads") {
            // Any non-empty mix of 1, 2 and 3 is accepted, repeats included.
            if (value.empty() || value.find_first_not_of("123") != std::string::npos)
                return Outcome::Error("set heads: digits 1, 2, 3, e.g. 123 or 2");
            heads_ = value;
        } else {
            return Outcome::Error("set: unknown setting '" + name + "' (frame, t3, lrc, heads)");
        }
        return Outcome::Ok("set " + name + " " + Quote(value));
    }

    std::string model_;
    std::mt19937 rng_;
    std::string heads_;
    bool stx_ = false;
    char t3Mark_ = '+';
    bool lrc_ = false;
    std::string received_;
};

} // namespace

// The seed fixes the sequence of made-up cards for "random" and "swipe random".
std::unique_ptr<Device> CreateLsr7x(DeviceHost &host, const std::string &model, uint32_t seed)
{
    return std::make_unique<Lsr7x>(host, model, seed);
}

} // namespace tolvasim
