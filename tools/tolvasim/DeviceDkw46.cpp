// DKW-46 swipe encoder. Every command is STX (02) and a letter, with no terminator and no check
// byte; only the write carries data and ends with FS (1C). Every answer starts with ESC (1B):
//   "a"  reset: cancels any operation; no answer
//   "e"  answered ESC "y"
//   "y"  low coercivity, "x" high coercivity: answered ESC "0"
//   "r"  arms a read (answered ESC "0" at once only with "set readack on"); the next swipe is
//        answered ESC "s", for each of tracks 1, 2, 3: ESC, the track number as a byte (01, 02,
//        03) and the track as read ("%...?", ";...?", "+...?"; nothing for a track the card
//        lacks), then "?", FS, ESC and the status character, "0" for a good read
//   "w" ESC "s" fields "?" FS, each field ESC, track number byte, data: arms a write of those
//        tracks; the next swipe writes them and is answered ESC "0" (ESC "9" when it fails)
// A command the device cannot carry out (another letter, a write block it cannot read) is
// answered ESC "9". The revision report, ESC "R" and seven bytes, is sent by "revision".
#include <random>
#include <utility>

#include "Card.h"
#include "CommandLog.h"
#include "Device.h"
#include "FaultList.h"

namespace tolvasim {

namespace {

constexpr char STX = 0x02, ESC = 0x1b, FS = 0x1c;
constexpr size_t kWriteLimit = 1024; // a longer write command is dropped

// The DKW-46 device. Host bytes pass through a three-state receiver: Idle, after STX, and inside a
// write block. Most letters act at once. Read and write only arm state that the next swipe command
// completes and answers.
class Dkw46 : public Device {
public:
    Dkw46(DeviceHost &host, std::string model, uint32_t seed) : Device(host), model_(std::move(model)), rng_(seed) {}

    std::string Model() const override { return model_; }

    void Received(std::string_view bytes) override
    {
        for (char b : bytes)
            ReceiveByte(b);
    }

    // Returns the receiver to Idle and disarms any read or write. Coercivity, settings, the card
    // in hand, faults and the log survive.
    void LineReset() override
    {
        rx_ = Rx::Idle;
        block_.clear();
        armed_ = Armed::None;
        write_ = Card{};
    }

    Outcome Command(const std::vector<Token> &args) override
    {
        const std::string &cmd = args[0].text;
        const size_t n = args.size();
        if (cmd == "swipe")
            return Swipe(args);
        if (cmd == "random") {
            if (n > 1)
                return Outcome::Error("random takes no arguments");
            // random is swipe with the single word random, so both share ParseSwipe and the armed
            // handling.
            return Swipe({Token{"swipe", false}, Token{"random", false}});
        }
        if (cmd == "card") {
            if (n > 1)
                return Outcome::Error("card takes no arguments");
            if (!card_)
                return Outcome::Ok("card none");
            std::string tracks = DescribeTracks(*card_);
            return Outcome::Ok(tracks.empty() ? "card blank" : "card " + tracks);
        }
        if (cmd == "badread") {
            if (n > 2 || (n == 2 && args[1].text.size() != 1))
                return Outcome::Error("badread takes at most one status character, e.g. badread 1");
            // The status character defaults to 1, so a bare badread makes the next read report 1
            // instead of 0.
            return faults_.Arm("badread", n == 2 ? args[1].text : "1");
        }
        if (cmd == "writefail") {
            if (n > 1)
                return Outcome::Error("writefail takes no arguments");
            return faults_.Arm("writefail");
        }
        if (cmd == "drop") {
            if (n > 2 || (n == 2 && args[1].text.size() != 1))
                return Outcome::Error("drop takes at most a command letter, e.g. drop y");
            // Accept takes this fault with each command's first letter, which is w for a write.
            return faults_.Arm("drop", n == 2 ? args[1].text : "");
        }
        if (cmd == "faults")
            return faults_.Command(args);
        if (cmd == "reply") {
            if (n != 2 || args[1].text.empty())
                return Outcome::Error("reply needs the bytes after the ESC, e.g. reply 0");
            // ESC is prepended both to the bytes sent and to the quoted echo: reply 0 sends 1B 30.
            return Outcome::Ok("reply " + Quote(ESC + args[1].text), ESC + args[1].text);
        }
        if (cmd == "revision") {
            if (n > 2)
                return Outcome::Error("revision takes at most its seven characters");
            // Without an argument the stored revision_ is sent. An argument is sent this once and
            // not stored; set revision stores one.
            std::string text = n == 2 ? args[1].text : revision_;
            if (text.size() != 7)
                return Outcome::Error("revision: the report carries seven characters, not " +
                                      std::to_string(text.size()));
            // With the default, the report is ESC, 'R' and "SIM1.00": nine bytes.
            return Outcome::Ok("revision " + Quote(text), std::string{ESC, 'R'} + text);
        }
        if (cmd == "set")
            return Set(args);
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
            {"badread [C]", "the next read answers with status character C (default 1) instead of 0"},
            {"writefail", "the next write fails: ESC 9, the card unchanged"},
            {"drop [C]", "ignore the next host command (the next command C, a letter; no answer)"},
            {"faults [clear]", "list or clear the armed badread/writefail/drop faults"},
            {"reply TEXT", "send ESC and TEXT now (e.g. reply 0, reply 9, reply Q)"},
            {"revision [TEXT]", "send the revision report ESC R and seven characters now"},
            {"set readack on|off", "answer the read command with ESC 0 at once (default off)"},
            {"set t3 +|;", "start sentinel of track 3 in read answers (default +)"},
            {"set revision TEXT", "the seven characters of the revision report"},
            {"log [clear]", "the commands the host sent (after their STX)"},
        };
    }

    std::string Status() const override
    {
        const char *armed = armed_ == Armed::Read ? "read" : armed_ == Armed::Write ? "write" : "none";
        // coercivity shows "-" until the host has sent y or x.
        return std::string("coercivity=") +
               (coercivity_ == 'y'   ? "low"
                : coercivity_ == 'x' ? "high"
                                     : "-") +
               " armed=" + armed + " readack=" + (readAck_ ? "on" : "off") + " t3=" + Quote(std::string(1, t3Mark_)) +
               " revision=" + Quote(revision_) + " faults=" + faults_.Summary();
    }

private:
    enum class Rx { Idle, Letter, Write };
    enum class Armed { None, Read, Write };

    Outcome Set(const std::vector<Token> &args)
    {
        if (args.size() != 3)
            return Outcome::Error("set needs a name and a value: set readack on");
        const std::string &name = args[1].text, &value = args[2].text;
        if (name == "readack") {
            if (value != "on" && value != "off")
                return Outcome::Error("set readack: use on or off");
            readAck_ = value == "on";
        } else if (name == "t3") {
            // The words plus and semicolon exist because a bare ';' splits commands; a quoted or
            // escaped ';' works too.
            if (value == "+" || value == "plus")
                t3Mark_ = '+';
            else if (value == ";" || value == "semicolon")
                t3Mark_ = ';';
            else
                return Outcome::Error("set t3: use + or ; (plus or semicolon)");
        } else if (name == "revision") {
            // Any seven bytes are accepted; Quote escapes the unprintable ones when echoing.
            if (value.size() != 7)
                return Outcome::Error("set revision: seven characters");
            revision_ = value;
        } else {
            return Outcome::Error("set: unknown setting '" + name + "' (readack, t3, revision)");
        }
        return Outcome::Ok("set " + name + " " + Quote(value));
    }

    void ReceiveByte(char b)
    {
        // Bytes are handled one at a time, so a command split across several writes is assembled
        // the same way.
        switch (rx_) {
        case Rx::Letter:
            // Exactly one letter is taken after STX: 'w' opens a write block, and any other letter
            // runs as a command.
            rx_ = Rx::Idle;
            if (b == 'w') {
                rx_ = Rx::Write;
                block_.clear();
                return;
            }
            LetterCommand(b);
            return;
        case Rx::Write:
            // The track numbers 01-03 of the fields are bytes like any other: only FS ends it.
            if (b == FS) {
                rx_ = Rx::Idle;
                WriteCommand(block_);
            } else if (block_.size() >= kWriteLimit) {
                rx_ = Rx::Idle;
                log_.Add("<overlong>");
                host_.Trace(1, "rx write command longer than " + std::to_string(kWriteLimit) + " bytes dropped");
            } else {
                block_ += b;
            }
            return;
        case Rx::Idle: break;
        }
        // Outside a command only STX means anything; every other byte is logged on its own as
        // junk.
        if (b == STX)
            rx_ = Rx::Letter;
        else
            log_.Add("<junk:" + Quote(std::string(1, b)) + ">");
    }

    void Answer(char c, const char *what)
    {
        host_.Trace(2, std::string("tx ESC ") + c + " (" + what + ")");
        host_.Send(std::string{ESC, c});
    }

    // Logs a command and tells whether the device carries it out.
    bool Accept(const std::string &command)
    {
        // The command is logged and traced before the silence and drop checks, so the log also
        // shows commands the device ignored.
        log_.Add(Quote(command));
        host_.Trace(2, "rx " + Quote(command));
        if (silent_)
            return false;
        // A dropped command gets no answer and leaves all state as it was.
        if (faults_.Take("drop", command.substr(0, 1))) {
            host_.Trace(1, "fault drop: " + Quote(command) + " ignored");
            return false;
        }
        return true;
    }

    void LetterCommand(char c)
    {
        if (!Accept(std::string(1, c)))
            return;
        switch (c) {
        case 'a':
            // Traced at level 1 only when an armed read or write is cancelled.
            host_.Trace(armed_ == Armed::None ? 2 : 1, std::string("reset") + Cancelled());
            armed_ = Armed::None;
            write_ = Card{};
            return;
        case 'e': Answer('y', "answer to e"); return;
        case 'y':
        case 'x':
            coercivity_ = c;
            Answer('0', c == 'y' ? "low coercivity" : "high coercivity");
            return;
        case 'r':
            // Arming a read replaces any armed write and discards its tracks.
            armed_ = Armed::Read;
            write_ = Card{};
            host_.Trace(1, "read armed");
            if (readAck_)
                Answer('0', "read armed");
            return;
        default:
            host_.Trace(1, "rx unknown command " + Quote(std::string(1, c)) + ": ESC 9");
            Answer('9', "unknown command");
            return;
        }
    }

    // block: what came between "w" and FS, ESC "s" fields "?".
    void WriteCommand(const std::string &block)
    {
        // The logged command runs from w through FS. A silent or dropped write leaves any earlier
        // arming as it was.
        if (!Accept("w" + block + FS))
            return;
        Card card;
        // A block that does not parse is answered ESC 9 and leaves the previous arming in place.
        if (!ParseWriteBlock(block, card)) {
            host_.Trace(1, "rx write block " + Quote(block) + " not understood: ESC 9");
            Answer('9', "bad write command");
            return;
        }
        // A valid write replaces any armed read.
        armed_ = Armed::Write;
        write_ = card;
        host_.Trace(1, "write armed: " + DescribeTracks(card));
    }

    static bool ParseWriteBlock(const std::string &block, Card &card)
    {
        // Example: block 1B 73 1B 01 41 42 3F gives fields 1B 01 41 42, then t = 0 and track 1 =
        // "AB".
        if (block.size() < 3 || block[0] != ESC || block[1] != 's' || block.back() != '?')
            return false;
        const std::string fields = block.substr(2, block.size() - 3);
        if (fields.empty() || fields[0] != ESC)
            return false;
        size_t pos = 0;
        while (pos < fields.size()) {
            if (pos + 1 >= fields.size())
                return false;
            // The byte after each ESC is the track number 1-3. A repeated track, another number,
            // or an ESC as the last byte fails the whole block.
            int t = fields[pos + 1] - 1;
            if (t < 0 || t > 2 || card.track[t])
                return false;
            // Data runs to the next ESC, so field data cannot contain ESC. Data may be empty,
            // which still names the track.
            size_t next = fields.find(ESC, pos + 2);
            if (next == std::string::npos)
                next = fields.size();
            card.track[t] = fields.substr(pos + 2, next - pos - 2);
            pos = next;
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

    Outcome Swipe(const std::vector<Token> &args)
    {
        Card card;
        std::string error;
        if (!ParseSwipe(args, 1, card_, rng_, card, error))
            return Outcome::Error("swipe: " + error);
        // Describes the card as swiped, before any write below changes the card in hand.
        std::string text = "swipe " + (DescribeTracks(card).empty() ? "blank" : DescribeTracks(card));
        // A silent device neither takes the card into hand nor uses up its arming.
        if (silent_)
            return Outcome::Ok(text + " dropped: the device is silent");
        card_ = card;
        const Armed armed = armed_;
        // Any arming is used up by this one swipe, whatever its outcome.
        armed_ = Armed::None;
        if (armed == Armed::None)
            return Outcome::Ok(text + " not read: nothing armed");
        if (armed == Armed::Read) {
            char status = '0';
            // The status is the fault's first character; Command arms badread only with exactly
            // one character.
            if (auto f = faults_.Take("badread")) {
                status = f->arg[0];
                host_.Trace(1, "fault badread: status " + Quote(f->arg));
            }
            // Track 3 takes the configurable sentinel; tracks 1 and 2 always use '%' and ';'.
            const char marks[3] = {'%', ';', t3Mark_};
            std::string reply{ESC, 's'};
            for (int t = 0; t < 3; ++t) {
                reply += std::string{ESC, static_cast<char>(t + 1)};
                // A missing or empty track gets only ESC and its number. For a card with only
                // track 2 "123" the reply is ESC s ESC 01 ESC 02 ";123?" ESC 03 "?" FS ESC 0.
                if (card.track[t] && !card.track[t]->empty())
                    reply += marks[t] + *card.track[t] + '?';
            }
            reply += std::string{'?', FS, ESC, status};
            host_.Trace(1, "read " + DescribeTracks(card) + ", status " + Quote(std::string(1, status)));
            return Outcome::Ok(text + " read, status " + Quote(std::string(1, status)), reply);
        }
        // The armed tracks are taken out here, so a write failure discards them too.
        Card write = std::exchange(write_, Card{});
        if (faults_.Take("writefail")) {
            host_.Trace(1, "fault writefail: ESC 9");
            return Outcome::Ok(text + " write failed: ESC 9", std::string{ESC, '9'});
        }
        // Only tracks named in the write change, and one written empty becomes empty. card_ was
        // set above, so it holds a card here.
        for (int t = 0; t < 3; ++t)
            if (write.track[t])
                card_->track[t] = write.track[t];
        host_.Trace(1, "wrote " + DescribeTracks(write));
        return Outcome::Ok(text + " written " + DescribeTracks(write) + ": ESC 0", std::string{ESC, '0'});
    }

    std::string model_;
    std::mt19937 rng_;
    Rx rx_ = Rx::Idle;
    std::string block_; // the write command being received, after its "w"
    // Stays 0 until the host selects 'y' or 'x'.
    char coercivity_ = 0;
    Armed armed_ = Armed::None;
    Card write_; // the tracks of the armed write
    bool readAck_ = false;
    char t3Mark_ = '+';
    std::string revision_ = "SIM1.00";
    std::optional<Card> card_; // the card in hand (last swiped, with what was written)
    FaultList faults_;
    CommandLog log_;
};

} // namespace

// The model name is kept as given for Model; the seed starts the generator handed to ParseSwipe.
std::unique_ptr<Device> CreateDkw46(DeviceHost &host, const std::string &model, uint32_t seed)
{
    return std::make_unique<Dkw46>(host, model, seed);
}

} // namespace tolvasim
