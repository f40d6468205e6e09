// LSW-71 swipe encoder. Settings come as bare escape commands with no answer: ESC "L" / ESC "H"
// density, ESC "6" to ESC "9" start position, ESC "y" NUL / ESC "x" NUL coercivity, ESC "0" reset
// of the operation in progress. Operations come framed as STX, payload, ETX and a check byte
// (the XOR of payload and ETX), and the device answers in the same framing:
//   "i0"                 start-up query: cancels any operation, answered with the DLE status frame
//   "r1" .. "r7"         arms a read of the track code; the next swipe is answered with the
//                        card's blocks of those tracks, "%...?" track 1, ";...?" track 2, "+...?"
//                        track 3 (an empty block for a track the card lacks)
//   "%..?" ";..?" "+..?" arms a write of those tracks; the next swipe writes them and is answered
//                        with the blocks of the written tracks as read back from the card
// A frame with a wrong check byte or a payload the device does not know gets the NAK frame. A
// DEL after an STX is the device's error report for a failed read or write.
#include <random>

#include "Card.h"
#include "CommandLog.h"
#include "Device.h"
#include "FaultList.h"

namespace tolvasim {

namespace {

constexpr char STX = 0x02, ETX = 0x03, DLE = 0x10, NAK = 0x15, ESC = 0x1b, DEL = 0x7f;
constexpr size_t kFrameLimit = 1024; // a longer host frame is dropped

std::string Frame(const std::string &payload)
{
    char check = ETX;
    for (char c : payload)
        check ^= c;
    return std::string(1, STX) + payload + ETX + check;
}

constexpr char kSentinel[3] = {'%', ';', '+'};

int TrackOfSentinel(char c)
{
    for (int t = 0; t < 3; ++t)
        if (kSentinel[t] == c)
            return t;
    return -1;
}

// Track blocks of the tracks present, in the order 1, 2, 3.
std::string Blocks(const Card &card)
{
    std::string out;
    for (int t = 0; t < 3; ++t)
        if (card.track[t])
            out += kSentinel[t] + *card.track[t] + '?';
    return out;
}

// Tracks 1-3 (bits 0-2) of a read's track code 1-7.
unsigned TracksOfCode(int code)
{
    static const unsigned tracks[] = {0, 1, 2, 4, 3, 6, 5, 7};
    return tracks[code];
}

class Lsw71 : public Device {
public:
    Lsw71(DeviceHost &host, std::string model, uint32_t seed) : Device(host), model_(std::move(model)), rng_(seed) {}

    std::string Model() const override { return model_; }

    void Received(std::string_view bytes) override
    {
        for (char b : bytes)
            ReceiveByte(b);
    }

    void LineReset() override
    {
        rx_ = Rx::Idle;
        frame_.clear();
        Disarm();
    }

    Outcome Command(const std::vector<Token> &args) override
    {
        const std::string &cmd = args[0].text;
        const size_t n = args.size();
        if (cmd == "swipe")
            return Swipe(args, 1);
        if (cmd == "random") {
            if (n > 1)
                return Outcome::Error("random takes no arguments");
            return Swipe({args[0], Token{"random", false}}, 1);
        }
        if (cmd == "card") {
            if (n > 1)
                return Outcome::Error("card takes no arguments");
            if (!card_)
                return Outcome::Ok("card none");
            std::string tracks = DescribeTracks(*card_);
            return Outcome::Ok(tracks.empty() ? "card blank" : "card " + tracks);
        }
        if (cmd == "dle") {
            if (n > 2)
                return Outcome::Error("dle takes at most the text after the DLE");
            std::string payload = std::string(1, DLE) + (n == 2 ? args[1].text : "");
            if (!silent_)
                Disarm();
            return Outcome::Ok("dle " + Quote(payload), Frame(payload));
        }
        if (cmd == "nak") {
            if (n == 1)
                return Outcome::Ok("nak", Frame(std::string(1, NAK)));
            if (n == 2 && args[1].text == "next")
                return faults_.Arm("nak");
            return Outcome::Error("use 'nak' to send the NAK frame now or 'nak next' to refuse the next command");
        }
        if (cmd == "del") {
            if (n == 1)
                return Outcome::Ok("del", std::string{STX, DEL});
            if (n == 2 && args[1].text == "next")
                return faults_.Arm("del");
            return Outcome::Error("use 'del' to send STX DEL now or 'del next' to fail the next read or write");
        }
        if (cmd == "misread") {
            Card wrong;
            std::string error;
            if (!ParseTracks(args, 1, wrong, error))
                return Outcome::Error("misread: " + error);
            std::string tracks = DescribeTracks(wrong);
            return faults_.Arm("misread", tracks);
        }
        if (cmd == "badbcc") {
            if (n > 1)
                return Outcome::Error("badbcc takes no arguments");
            return faults_.Arm("badbcc");
        }
        if (cmd == "drop") {
            if (n > 1)
                return Outcome::Error("drop takes no arguments");
            return faults_.Arm("drop");
        }
        if (cmd == "faults")
            return faults_.Command(args);
        if (cmd == "frame") {
            if (n != 2)
                return Outcome::Error("frame needs the payload, e.g. frame \"\\x10\"");
            return Outcome::Ok("frame " + Quote(args[1].text), Frame(args[1].text));
        }
        if (cmd == "log")
            return log_.Command(args);
        return Outcome::Unknown();
    }

    std::vector<HelpEntry> Help() const override
    {
        return {
            {"swipe [t1=TEXT t2=TEXT t3=TEXT|blank|random]",
             "swipe a card (no words: the card in hand again); answers an armed read or write"},
            {"random", "swipe a made-up card"},
            {"card", "the card in hand and its tracks, including what the host wrote"},
            {"misread [t1=TEXT ..]",
             "the next write reads back other data (these tracks, or its last character changed)"},
            {"del | del next", "send STX DEL now | answer the next swipe with STX DEL (failed read or write)"},
            {"nak | nak next", "send the NAK frame now | refuse the next host frame with it"},
            {"dle [TEXT]", "send the DLE status frame now (the operation in progress ends)"},
            {"badbcc", "send the next answer frame with a wrong check byte"},
            {"drop", "ignore the next host frame (no answer)"},
            {"faults [clear]", "list or clear the armed misread/del/nak/badbcc/drop faults"},
            {"frame TEXT", "send a frame with this payload now"},
            {"log [clear]", "the commands the host sent: frame payloads and <ESC-..> settings"},
        };
    }

    std::string Status() const override
    {
        std::string armed = "none";
        if (armed_ == Armed::Read)
            armed = "read:" + std::to_string(readCode_);
        else if (armed_ == Armed::Write)
            armed = "write";
        return std::string("density=") + Setting(density_, "L0H1") + " start=" + Setting(start_, "66778899") +
               " coercivity=" +
               (coercivity_ == 'y'   ? "low"
                : coercivity_ == 'x' ? "high"
                                     : "-") +
               " armed=" + armed + " faults=" + faults_.Summary();
    }

private:
    enum class Rx { Idle, Escape, EscapeArg, Frame, Check };
    enum class Armed { None, Read, Write };

    // The value shown for a setting byte: pairs of (byte, shown) in table; "-" before any.
    static std::string Setting(char value, const char *table)
    {
        for (const char *p = table; p[0] && p[1]; p += 2)
            if (p[0] == value)
                return std::string(1, p[1]);
        return "-";
    }

    void ReceiveByte(char b)
    {
        switch (rx_) {
        case Rx::Frame:
            if (b == ETX) {
                rx_ = Rx::Check;
            } else if (b == STX) {
                log_.Add("<dropped:" + Quote(frame_) + ">");
                frame_.clear();
            } else if (frame_.size() >= kFrameLimit) {
                log_.Add("<overlong>");
                host_.Trace(1, "rx frame longer than " + std::to_string(kFrameLimit) + " bytes dropped");
                rx_ = Rx::Idle;
            } else {
                frame_ += b;
            }
            return;
        case Rx::Check: {
            rx_ = Rx::Idle;
            char check = ETX;
            for (char c : frame_)
                check ^= c;
            if (check != b) {
                log_.Add("<bad-bcc:" + Quote(frame_) + ">");
                host_.Trace(1, "rx frame " + Quote(frame_) + " with a wrong check byte: NAK");
                if (!silent_)
                    Answer(std::string(1, NAK));
                return;
            }
            FrameCommand(frame_);
            return;
        }
        case Rx::Escape:
            rx_ = Rx::Idle;
            EscapeCommand(b);
            return;
        case Rx::EscapeArg:
            rx_ = Rx::Idle;
            if (b == 0) {
                log_.Add(std::string("<ESC-") + escape_ + "-00>");
                if (silent_)
                    return;
                coercivity_ = escape_;
                host_.Trace(2, std::string("rx coercivity ") + (escape_ == 'y' ? "low" : "high"));
                return;
            }
            // Not the NUL that ends the command: the command is void and the byte starts anew.
            log_.Add("<bad-escape:" + Quote(std::string{ESC, escape_, b}) + ">");
            break;
        case Rx::Idle: break;
        }
        if (b == STX) {
            rx_ = Rx::Frame;
            frame_.clear();
        } else if (b == ESC) {
            rx_ = Rx::Escape;
        } else {
            log_.Add("<junk:" + Quote(std::string(1, b)) + ">");
        }
    }

    void EscapeCommand(char c)
    {
        if (c == 'y' || c == 'x') {
            escape_ = c;
            rx_ = Rx::EscapeArg;
            return;
        }
        const bool known = c == 'L' || c == 'H' || (c >= '6' && c <= '9') || c == '0';
        if (!known) {
            log_.Add("<bad-escape:" + Quote(std::string{ESC, c}) + ">");
            host_.Trace(1, "rx unknown escape command " + Quote(std::string{ESC, c}));
            return;
        }
        log_.Add(std::string("<ESC-") + c + ">");
        if (silent_)
            return;
        if (c == 'L' || c == 'H') {
            density_ = c;
            host_.Trace(2, std::string("rx density ") + (c == 'L' ? "0" : "1"));
        } else if (c == '0') {
            host_.Trace(armed_ == Armed::None ? 2 : 1, "rx reset of the operation" + Cancelled());
            Disarm();
        } else {
            start_ = c;
            host_.Trace(2, std::string("rx start position ") + c);
        }
    }

    void FrameCommand(const std::string &payload)
    {
        log_.Add(Quote(payload));
        host_.Trace(2, "rx frame " + Quote(payload));
        if (silent_)
            return;
        if (faults_.Take("drop")) {
            host_.Trace(1, "fault drop: frame " + Quote(payload) + " ignored");
            return;
        }
        if (faults_.Take("nak")) {
            host_.Trace(1, "fault nak: frame " + Quote(payload) + " refused");
            Answer(std::string(1, NAK));
            return;
        }
        if (payload == "i0") {
            host_.Trace(1, "start-up query" + Cancelled() + ": DLE status");
            Disarm();
            Answer(std::string(1, DLE));
            return;
        }
        if (payload.size() == 2 && payload[0] == 'r' && payload[1] >= '1' && payload[1] <= '7') {
            armed_ = Armed::Read;
            readCode_ = payload[1] - '0';
            host_.Trace(1, "read armed, track code " + std::to_string(readCode_));
            return;
        }
        Card write;
        if (ParseBlocks(payload, write)) {
            armed_ = Armed::Write;
            write_ = write;
            host_.Trace(1, "write armed: " + DescribeTracks(write));
            return;
        }
        host_.Trace(1, "rx frame " + Quote(payload) + " is no command: NAK");
        Answer(std::string(1, NAK));
    }

    // Track blocks, each a start sentinel, data and "?", a track at most once. False for
    // anything else.
    static bool ParseBlocks(const std::string &payload, Card &card)
    {
        size_t pos = 0;
        if (payload.empty())
            return false;
        while (pos < payload.size()) {
            int t = TrackOfSentinel(payload[pos]);
            size_t end = payload.find('?', pos + 1);
            if (t < 0 || end == std::string::npos || card.track[t])
                return false;
            card.track[t] = payload.substr(pos + 1, end - pos - 1);
            pos = end + 1;
        }
        return true;
    }

    std::string Cancelled() const
    {
        if (armed_ == Armed::Read)
            return " (the armed read is cancelled)";
        if (armed_ == Armed::Write)
            return " (the armed write is cancelled)";
        return {};
    }

    void Disarm()
    {
        armed_ = Armed::None;
        write_ = Card{};
    }

    // An answer frame; the badbcc fault spoils its check byte.
    std::string AnswerFrame(const std::string &payload)
    {
        std::string f = Frame(payload);
        if (faults_.Take("badbcc")) {
            f.back() ^= 0x5a;
            host_.Trace(1, "fault badbcc: answer " + Quote(payload) + " sent with a wrong check byte");
        } else {
            host_.Trace(2, "tx frame " + Quote(payload));
        }
        return f;
    }

    void Answer(const std::string &payload) { host_.Send(AnswerFrame(payload)); }

    Outcome Swipe(const std::vector<Token> &args, size_t first)
    {
        Card card;
        std::string error;
        if (!ParseSwipe(args, first, card_, rng_, card, error))
            return Outcome::Error("swipe: " + error);
        std::string text = "swipe " + (DescribeTracks(card).empty() ? "blank" : DescribeTracks(card));
        if (silent_)
            return Outcome::Ok(text + " dropped: the device is silent");
        card_ = card;
        if (armed_ == Armed::None)
            return Outcome::Ok(text + " not read: nothing armed");
        const bool write = armed_ == Armed::Write;
        if (faults_.Take("del")) {
            Disarm();
            host_.Trace(1, std::string("fault del: the ") + (write ? "write" : "read") + " fails");
            return Outcome::Ok(text + (write ? " write" : " read") + " failed: STX DEL", std::string{STX, DEL});
        }
        if (!write) {
            Card read;
            unsigned tracks = TracksOfCode(readCode_);
            for (int t = 0; t < 3; ++t)
                if (tracks & (1u << t))
                    read.track[t] = card.track[t].value_or("");
            Disarm();
            host_.Trace(1, "read " + DescribeTracks(read));
            std::string f = AnswerFrame(Blocks(read));
            return Outcome::Ok(text + " read " + DescribeTracks(read), f);
        }
        Card back = write_; // the card holds what was written, and reads back so
        if (auto f = faults_.Take("misread"))
            Misread(back, *f);
        for (int t = 0; t < 3; ++t)
            if (back.track[t])
                card_->track[t] = back.track[t];
        Disarm();
        host_.Trace(1, "wrote and read back " + DescribeTracks(back));
        std::string f = AnswerFrame(Blocks(back));
        return Outcome::Ok(text + " written, read back " + DescribeTracks(back), f);
    }

    // What the misread fault makes of the read-back: the tracks it names in place of (or besides)
    // those written, or else the last character of the first written track changed.
    void Misread(Card &back, const FaultList::Fault &f)
    {
        std::vector<Token> words;
        std::string error;
        Card wrong;
        if (!f.arg.empty() && Tokenize(f.arg, words, error) && ParseTracks(words, 0, wrong, error)) {
            for (int t = 0; t < 3; ++t)
                if (wrong.track[t])
                    back.track[t] = wrong.track[t];
        } else {
            for (auto &track : back.track) {
                if (!track)
                    continue;
                if (track->empty())
                    *track = "0";
                else
                    track->back() = track->back() == '0' ? '1' : '0';
                break;
            }
        }
        host_.Trace(1, "fault misread: reads back " + DescribeTracks(back));
    }

    std::string model_;
    std::mt19937 rng_;
    Rx rx_ = Rx::Idle;
    std::string frame_;
    char escape_ = 0; // ESC "y" or ESC "x" waiting for its NUL
    char density_ = 0, start_ = 0, coercivity_ = 0;
    Armed armed_ = Armed::None;
    int readCode_ = 0;
    Card write_;               // the tracks of the armed write
    std::optional<Card> card_; // the card in hand (last swiped, with what was written)
    FaultList faults_;
    CommandLog log_;
};

} // namespace

std::unique_ptr<Device> CreateLsw71(DeviceHost &host, const std::string &model, uint32_t seed)
{
    return std::make_unique<Lsw71>(host, model, seed);
}

} // namespace tolvasim
