// LSU-20 USB HID badge reader (track 2). The host polls with a 3-byte output report (report id 0,
// then "00"); the reader answers each poll with one input report: report id 0, a sequence number 1
// to 4 and the next 7 bytes of its 28-byte status block. A block is taken from the card state when
// its part 1 goes out, so its four parts always agree.
//
// Status block: byte 0 card presence (0 no card, 1 partly inserted, 2 inserted), byte 1 the count
// of characters after the start sentinel (track characters, end sentinel, check character), byte 2
// the start sentinel (11), then one byte per character: value in bits 0-3, odd parity over five
// bits in bit 4; end sentinel 15; check character = 11 XOR the values XOR 15, with its parity bit.
#include <random>

#include "Card.h"
#include "Device.h"

namespace tolvasim {

namespace {

constexpr size_t kBlockSize = 28, kPartSize = 7;
constexpr std::string_view kPollRequest("\x00"
                                        "00",
                                        3);
constexpr uint8_t kStartSentinel = 11, kEndSentinel = 15;
// Track characters that fit the block with the end sentinel and the check character.
constexpr size_t kMaxCharacters = kBlockSize - 3 - 2;

uint8_t Parity(uint8_t v)
{
    int ones = 0;
    for (int b = 0; b < 4; ++b)
        ones += (v >> b) & 1;
    return ones % 2 == 0 ? 0x10 : 0x00;
}

uint8_t Character(uint8_t v) { return static_cast<uint8_t>(v | Parity(v)); }

// The value of a track-2 character as the host writes it: 0-9, A-E (also : ; < = >) for 10-14.
int CharacterValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'E')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'e')
        return c - 'a' + 10;
    if (c >= ':' && c <= '>')
        return c - ':' + 10;
    return -1;
}

class Lsu20 : public Device {
public:
    Lsu20(DeviceHost &host, std::string model, uint32_t seed) : Device(host), model_(std::move(model)), rng_(seed) {}

    std::string Model() const override { return model_; }

    void Received(std::string_view report) override
    {
        log_.append(report);
        if (log_.size() > kLogLimit)
            log_.erase(0, log_.size() - kLogLimit);
        if (report != kPollRequest) {
            host_.Trace(1, "output report ignored (not a poll request): " + Quote(std::string(report)));
            return;
        }
        ++polls_;
        if (silent_) {
            host_.Trace(2, "poll request unanswered: the reader is silent");
            return;
        }
        if (part_ == 0)
            block_ = Block();
        std::string answer(1, '\0'); // report id
        answer += static_cast<char>(part_ + 1);
        answer += block_.substr(part_ * kPartSize, kPartSize);
        host_.Trace(2, "poll: part " + std::to_string(part_ + 1) + " " + Quote(answer));
        part_ = (part_ + 1) % 4;
        host_.Send(answer);
    }

    void LineReset() override { part_ = 0; }
    size_t ReportSize() const override { return 2 + kPartSize; }

    Outcome Command(const std::vector<Token> &args) override
    {
        const std::string &cmd = args[0].text;
        if (cmd == "insert")
            return Insert(args);
        if (cmd == "partial") {
            if (args.size() > 1)
                return Outcome::Error("partial takes no arguments");
            SetCard(Presence::Partial, {});
            return Outcome::Ok("partial");
        }
        if (cmd == "remove") {
            if (args.size() > 1)
                return Outcome::Error("remove takes no arguments");
            if (presence_ == Presence::None)
                return Outcome::Error("remove: no card in the reader");
            SetCard(Presence::None, {});
            return Outcome::Ok("remove");
        }
        if (cmd == "badparity") {
            if (presence_ != Presence::Inserted || track_.empty())
                return Outcome::Error("badparity: insert a card with characters first");
            long n = 1;
            if (args.size() > 2 ||
                (args.size() == 2 && !ParseInt(args[1].text, 1, static_cast<long>(track_.size()), n)))
                return Outcome::Error("badparity takes a character position 1-" + std::to_string(track_.size()) +
                                      " (default 1)");
            badParity_ = static_cast<int>(n);
            return Outcome::Ok("badparity " + std::to_string(n));
        }
        if (cmd == "badlrc") {
            if (args.size() > 1)
                return Outcome::Error("badlrc takes no arguments");
            if (presence_ != Presence::Inserted || track_.empty())
                return Outcome::Error("badlrc: insert a card with characters first");
            badLrc_ = true;
            return Outcome::Ok("badlrc");
        }
        if (cmd == "log") {
            if (args.size() > 1 && args[1].text == "clear") {
                log_.clear();
                return Outcome::Ok("log cleared");
            }
            if (args.size() > 1)
                return Outcome::Error("log takes no argument but 'clear'");
            return Outcome::Ok("log " + std::to_string(log_.size()) + " bytes " + Quote(log_));
        }
        return Outcome::Unknown();
    }

    std::vector<HelpEntry> Help() const override
    {
        return {
            {"insert [t2=]TEXT|random|blank",
             "insert a card: track 2 TEXT (0-9, A-E, at most 23), made up, or unreadable"},
            {"partial", "the card is only partly inserted"},
            {"remove", "take the card out"},
            {"badparity [N]", "character N (default 1) of the inserted card has a wrong parity bit"},
            {"badlrc", "the inserted card's check character is wrong"},
            {"log [clear]", "the output reports the host sent"},
        };
    }

    std::string Status() const override
    {
        static const char *const names[] = {"none", "partial", "inserted"};
        std::string s = std::string("card=") + names[static_cast<int>(presence_)];
        if (presence_ == Presence::Inserted)
            s += " t2=" + Quote(track_);
        if (badParity_ > 0)
            s += " badparity=" + std::to_string(badParity_);
        if (badLrc_)
            s += " badlrc=yes";
        return s + " polls=" + std::to_string(polls_) + " next-part=" + std::to_string(part_ + 1);
    }

private:
    enum class Presence { None = 0, Partial = 1, Inserted = 2 };
    static constexpr size_t kLogLimit = 65536;

    void SetCard(Presence presence, std::string track)
    {
        presence_ = presence;
        track_ = std::move(track);
        badParity_ = 0;
        badLrc_ = false;
        host_.Trace(1, "card " + Status());
    }

    Outcome Insert(const std::vector<Token> &args)
    {
        std::string text;
        if (args.size() == 1 || (args.size() == 2 && args[1].text == "random" && !args[1].quoted)) {
            text = *RandomCard(rng_).track[1];
            text.resize(std::min(text.size(), kMaxCharacters));
        } else if (!(args.size() == 2 && args[1].text == "blank" && !args[1].quoted)) {
            Card card;
            std::string error;
            if (!ParseTracks(args, 1, card, error))
                return Outcome::Error("insert: " + error);
            if (card.track[0] || card.track[2])
                return Outcome::Error("insert: the LSU-20 reads track 2 only");
            text = card.track[1].value_or("");
            if (text.size() > kMaxCharacters)
                return Outcome::Error("insert: at most " + std::to_string(kMaxCharacters) +
                                      " characters fit the block");
            for (char c : text)
                if (CharacterValue(c) < 0)
                    return Outcome::Error("insert: '" + std::string(1, c) + "' is no track-2 character (0-9, A-E)");
        }
        // As the host will report it: values 10 to 14 as A to E.
        for (char &c : text)
            c = "0123456789ABCDE"[CharacterValue(c)];
        SetCard(Presence::Inserted, text);
        return Outcome::Ok("insert t2=" + Quote(text));
    }

    // The status block of the card as it is now.
    std::string Block() const
    {
        std::string b(kBlockSize, '\0');
        b[0] = static_cast<char>(presence_);
        if (presence_ != Presence::Inserted || track_.empty())
            return b;
        b[1] = static_cast<char>(track_.size() + 2);
        b[2] = static_cast<char>(Character(kStartSentinel));
        uint8_t lrc = kStartSentinel;
        size_t pos = 3;
        for (char c : track_) {
            const auto v = static_cast<uint8_t>(CharacterValue(c));
            b[pos++] = static_cast<char>(Character(v));
            lrc ^= v;
        }
        b[pos++] = static_cast<char>(Character(kEndSentinel));
        lrc ^= kEndSentinel;
        b[pos] = static_cast<char>(Character(lrc) ^ (badLrc_ ? 0x01 : 0x00));
        if (badParity_ > 0)
            b[2 + badParity_] ^= 0x10;
        return b;
    }

    std::string model_;
    std::mt19937 rng_;
    Presence presence_ = Presence::None;
    std::string track_;
    int badParity_ = 0; // position of the character with a wrong parity bit, 0 for none
    bool badLrc_ = false;
    int part_ = 0; // the part the next poll gets, 0-based
    std::string block_;
    long polls_ = 0;
    std::string log_;
};

} // namespace

std::unique_ptr<Device> CreateLsu20(DeviceHost &host, const std::string &model, uint32_t seed)
{
    return std::make_unique<Lsu20>(host, model, seed);
}

} // namespace tolvasim
