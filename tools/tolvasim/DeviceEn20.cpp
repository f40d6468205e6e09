// EN-20 motorised encoder. The host sends a command as STX, text, ETX, BCC (the XOR of the text
// and the ETX); the device accepts it with ACK (or refuses a bad frame with NAK) and, when the
// host asks with ENQ, sends its reply in the same framing: "P" (done) or "N" (refused), the
// command code, the command's parameter character, two digits (card status "00" no card, "01"
// card in the slot; for "N" the error code) and the data of a read or of the version query.
// A NAK from the host asks for the reply again; DLE from the device cancels the exchange.
#include <deque>
#include <optional>
#include <random>

#include "Card.h"
#include "Device.h"

namespace tolvasim {

namespace {

// Control bytes of the line protocol. While no frame is being received, any byte other than STX,
// ENQ, NAK, DLE and EOT is logged as junk and otherwise ignored.
constexpr char STX = 0x02, ETX = 0x03, EOT = 0x04, ENQ = 0x05, ACK = 0x06, DLE = 0x10, NAK = 0x15;

// Device error codes the simulator answers with.
constexpr int kCannotExecute = 2;
// kBlankTrack answers a read of a track that is absent or empty. kCannotExecute answers unknown
// commands, bad parameters and reads or writes with no card in the slot.
constexpr int kBlankTrack = 25;

// Builds the reply framing STX, text, ETX, BCC. The BCC starts at ETX, so after XOR-ing the text
// it equals the XOR of the text and the ETX. Example: for "P1", 0x03 ^ 0x50 ^ 0x31 = 0x62, so the
// frame ends with 'b'.
std::string Frame(const std::string &text)
{
    char bcc = ETX;
    for (char c : text)
        bcc ^= c;
    return std::string(1, STX) + text + ETX + bcc;
}

// Gives the last two decimal digits of v, with a leading zero. For example, 7 gives "07" and 125
// gives "25".
std::string TwoDigits(int v)
{
    return std::string(1, static_cast<char>('0' + v / 10 % 10)) + static_cast<char>('0' + v % 10);
}

// Incoming bytes go through a small receive state machine. Each frame whose check byte is right is
// handed to CommandFrame. CommandFrame either acts on an armed fault or runs Execute. The
// resulting reply text waits in reply_ until the host asks for it with ENQ.
class En20 : public Device {
public:
    En20(DeviceHost &host, std::string model, uint32_t seed) : Device(host), model_(std::move(model)), rng_(seed) {}

    std::string Model() const override { return model_; }

    // Bytes are handled one at a time, so a frame may arrive split over any number of calls. rx_
    // and frame_ carry the partial frame from one call to the next.
    void Received(std::string_view bytes) override
    {
        for (char b : bytes)
            ReceiveByte(b);
    }

    // Drops a half-received frame and the pending reply, so an ENQ after the reset is answered
    // with DLE. The card, the armed faults and the log are kept.
    void LineReset() override
    {
        rx_ = Rx::Idle;
        frame_.clear();
        reply_.clear();
        corruptReply_ = false;
    }

    // args[0] is read without a size check, so the caller must pass at least one token.
    Outcome Command(const std::vector<Token> &args) override
    {
        const std::string &cmd = args[0].text;
        if (cmd == "insert")
            return Insert(args);
        if (cmd == "remove") {
            if (args.size() > 1)
                return Outcome::Error("remove takes no arguments");
            // Removing the card also clears a forced digits override, so the digits go back to the
            // derived "00".
            if (!card_)
                return Outcome::Error("remove: no card in the slot");
            card_.reset();
            digits_.clear();
            host_.Trace(1, "card removed");
            return Outcome::Ok("remove");
        }
        if (cmd == "card") {
            if (args.size() > 1)
                return Outcome::Error("card takes no arguments");
            return Outcome::Ok("card " + CardText());
        }
        if (cmd == "digits") {
            if (args.size() != 2)
                return Outcome::Error("digits needs two characters or 'auto'");
            const std::string &d = args[1].text;
            // "auto" returns to the derived digits: "01" with a card in the slot, "00" without.
            if (d == "auto")
                digits_.clear();
            else if (d.size() == 2)
                digits_ = d;
            else
                return Outcome::Error("digits needs two characters (e.g. 02) or 'auto'");
            return Outcome::Ok("digits " + Quote(Digits()));
        }
        if (cmd == "refuse") {
            long code = 0;
            // The code is limited to 0-99 so that TwoDigits reports it unchanged in the refusal.
            if (args.size() < 2 || args.size() > 3 || !ParseInt(args[1].text, 0, 99, code))
                return Outcome::Error("refuse needs an error code 0-99 and optionally a command, e.g. refuse 25 C6");
            return AddFault(Fault::Refuse, static_cast<int>(code), args, 2);
        }
        if (cmd == "badbcc") {
            if (args.size() > 2)
                return Outcome::Error("badbcc takes at most a command, e.g. badbcc C6");
            return AddFault(Fault::BadBcc, 0, args, 1);
        }
        if (cmd == "drop") {
            if (args.size() > 2)
                return Outcome::Error("drop takes at most a command, e.g. drop C10");
            return AddFault(Fault::Drop, 0, args, 1);
        }
        if (cmd == "nak") {
            // With no argument, the second Outcome field carries a single NAK byte that is sent at
            // once, outside any exchange.
            if (args.size() == 1)
                return Outcome::Ok("nak", std::string(1, NAK));
            if (args[1].text != "next" || args.size() > 3)
                return Outcome::Error("use 'nak' to send NAK now or 'nak next [COMMAND]' to refuse the next frame");
            return AddFault(Fault::Nak, 0, args, 2);
        }
        if (cmd == "faults") {
            if (args.size() == 2 && args[1].text == "clear") {
                faults_.clear();
                return Outcome::Ok("faults cleared");
            }
            if (args.size() > 1)
                return Outcome::Error("faults takes no argument but 'clear'");
            std::string out = "faults " + std::to_string(faults_.size());
            for (const Fault &f : faults_)
                out += " " + Describe(f);
            return Outcome::Ok(out);
        }
        if (cmd == "frame") {
            if (args.size() != 2)
                return Outcome::Error("frame needs the reply text, e.g. frame P1000");
            // Frames the operator's text with its correct BCC. reply_ is left untouched, so a
            // later ENQ still gets the pending reply.
            return Outcome::Ok("frame " + Quote(args[1].text), Frame(args[1].text));
        }
        if (cmd == "log")
            return Log(args);
        if (cmd == "set") {
            if (args.size() != 3 || args[1].text != "version")
                return Outcome::Error("set: the setting is 'version TEXT'");
            version_ = args[2].text;
            return Outcome::Ok("set version " + Quote(version_));
        }
        return Outcome::Unknown();
    }

    std::vector<HelpEntry> Help() const override
    {
        return {
            {"insert [t1=TEXT t2=TEXT t3=TEXT | random]", "put a card in the slot (blank without tracks)"},
            {"remove", "take the card out of the slot"},
            {"card", "the card in the slot and its tracks, as written by the host"},
            {"digits DD|auto", "status digits to report instead of 00/01 (e.g. 02, or non-digits)"},
            {"refuse CODE [COMMAND]",
             "answer the next command (or the next starting with COMMAND, e.g. C6) with N and CODE"},
            {"badbcc [COMMAND]", "send the next reply with a wrong check byte (the resend after NAK is right)"},
            {"nak | nak next [COMMAND]", "send NAK now | answer the next command frame with NAK instead of ACK"},
            {"drop [COMMAND]", "ignore the next command frame (no ACK, no reply)"},
            {"faults [clear]", "list or clear the armed refuse/badbcc/nak/drop faults"},
            {"frame TEXT", "send a reply frame with this text now, unasked"},
            {"set version TEXT", "text of the version reply (command C<)"},
            {"log [all|clear]", "command frames the host sent (all: with handshake bytes)"},
        };
    }

    std::string Status() const override
    {
        return "card=" + std::string(card_ ? (ejected_ ? "ejected" : "inserted") : "none") +
               " digits=" + Quote(Digits()) + " leds=" + std::to_string(leds_) +
               " retries=" + std::to_string(retries_) + " faults=" + std::to_string(faults_.size()) +
               " version=" + Quote(version_);
    }

private:
    // Idle waits for STX or a control byte. Text collects characters until ETX. Bcc takes the
    // single check byte that follows.
    enum class Rx { Idle, Text, Bcc };
    // Faults are one-shot. Each one is consumed by the first command frame whose text starts with
    // its prefix.
    struct Fault {
        enum Kind { Refuse, BadBcc, Nak, Drop } kind;
        int code;
        std::string prefix; // the command text must start with it; empty matches any command
    };
    // command is true for checked command frames. It is false for handshake bytes and rejected
    // frames, which only "log all" shows.
    struct LogEntry {
        bool command;
        std::string text;
    };

    // The names array must follow the order of Kind. Example: refuse code 25 with prefix C6 gives
    // "refuse:25:" followed by the quoted prefix; with no prefix, "refuse:25:any".
    static std::string Describe(const Fault &f)
    {
        static const char *const names[] = {"refuse", "badbcc", "nak", "drop"};
        std::string s = names[f.kind];
        if (f.kind == Fault::Refuse)
            s += ":" + TwoDigits(f.code);
        return s + ":" + (f.prefix.empty() ? "any" : Quote(f.prefix));
    }

    // prefixArg is the index of the optional command filter. faults_ is a queue, so faults armed
    // for the same commands fire on successive frames in the order they were armed.
    Outcome AddFault(Fault::Kind kind, int code, const std::vector<Token> &args, size_t prefixArg)
    {
        Fault f{kind, code, {}};
        if (args.size() > prefixArg) {
            f.prefix = args[prefixArg].text;
            if (f.prefix.empty())
                return Outcome::Error("empty command filter");
            // A filter without the leading 'C' gets one: "6" becomes "C6" and "10" becomes "C10".
            if (f.prefix[0] != 'C')
                f.prefix = "C" + f.prefix; // "6" means the read command "C6"
        }
        faults_.push_back(f);
        return Outcome::Ok("armed " + Describe(f));
    }

    Outcome Insert(const std::vector<Token> &args)
    {
        if (card_)
            return Outcome::Error("insert: a card is already in the slot (remove it first)");
        Card c;
        // Only an unquoted "random" makes a random card. A quoted one is handed to ParseTracks
        // like any other text.
        if (args.size() == 2 && args[1].text == "random" && !args[1].quoted) {
            c = RandomCard(rng_);
        } else {
            std::string error;
            if (!ParseTracks(args, 1, c, error))
                return Outcome::Error("insert: " + error);
        }
        card_ = c;
        // A fresh card starts inside the reader, and any forced digits from the previous card are
        // dropped.
        ejected_ = false;
        digits_.clear();
        host_.Trace(1, "card inserted " + DescribeTracks(c));
        return Outcome::Ok("insert " + DescribeTracks(c));
    }

    std::string CardText() const
    {
        if (!card_)
            return "none";
        std::string tracks = DescribeTracks(*card_);
        return std::string(ejected_ ? "ejected" : "inserted") + (tracks.empty() ? "" : " " + tracks);
    }

    std::string Digits() const
    {
        if (!digits_.empty())
            return digits_;
        // A card ejected to the front still counts as present, so it reports "01".
        return card_ ? "01" : "00";
    }

    // By default only command frames are listed, quoted. With "all", the handshake and error
    // markers such as <ENQ> are listed as well. The count gives the number of entries listed.
    Outcome Log(const std::vector<Token> &args)
    {
        bool all = false;
        if (args.size() == 2 && args[1].text == "clear") {
            log_.clear();
            return Outcome::Ok("log cleared");
        }
        if (args.size() == 2 && args[1].text == "all")
            all = true;
        else if (args.size() > 1)
            return Outcome::Error("log takes 'all' or 'clear'");
        std::string out;
        size_t n = 0;
        for (const LogEntry &e : log_) {
            if (!all && !e.command)
                continue;
            out += " " + (e.command ? Quote(e.text) : e.text);
            ++n;
        }
        return Outcome::Ok("log " + std::to_string(n) + out);
    }

    void AddLog(bool command, std::string text)
    {
        log_.push_back({command, std::move(text)});
        // Keeps at most the 2000 newest entries.
        if (log_.size() > 2000)
            log_.pop_front();
    }

    void SendControl(char c, const char *name)
    {
        host_.Trace(2, std::string("tx ") + name);
        host_.Send(std::string(1, c));
    }

    // In the Text and Bcc states the byte is consumed and the function returns. Only in Idle does
    // it reach the control-byte switch below.
    void ReceiveByte(char b)
    {
        switch (rx_) {
        case Rx::Text:
            if (b == ETX) {
                rx_ = Rx::Bcc;
            } else if (b == STX) {
                AddLog(false, "<dropped:" + Quote(frame_) + ">");
                frame_.clear();
            } else if (frame_.size() >= 1024) {
                AddLog(false, "<overlong>");
                rx_ = Rx::Idle;
            } else {
                frame_ += b;
            }
            return;
        case Rx::Bcc: {
            // The state returns to Idle before the check, so a frame with a bad check byte does
            // not block the next one.
            rx_ = Rx::Idle;
            char bcc = ETX;
            for (char c : frame_)
                bcc ^= c;
            // A frame with a wrong check byte is answered with NAK and not executed. Any earlier
            // pending reply stays in reply_.
            if (bcc != b) {
                AddLog(false, "<bad-bcc:" + Quote(frame_) + ">");
                host_.Trace(1, "rx frame " + Quote(frame_) + " with a wrong check byte");
                if (!silent_)
                    SendControl(NAK, "NAK");
                return;
            }
            CommandFrame(frame_);
            return;
        }
        case Rx::Idle: break;
        }
        switch (b) {
        // A new frame does not clear the pending reply; only an accepted frame replaces it.
        case STX:
            rx_ = Rx::Text;
            frame_.clear();
            return;
        case ENQ:
            AddLog(false, "<ENQ>");
            host_.Trace(2, "rx ENQ");
            if (silent_)
                return;
            if (reply_.empty()) {
                SendControl(DLE, "DLE (nothing to answer)");
                return;
            }
            SendReply();
            return;
        // The host's NAK repeats the pending reply. With nothing pending, it is only logged.
        case NAK:
            AddLog(false, "<NAK>");
            host_.Trace(1, "rx NAK");
            if (!silent_ && !reply_.empty())
                SendReply();
            return;
        case DLE:
            AddLog(false, "<DLE>");
            host_.Trace(2, "rx DLE");
            reply_.clear(); // the host cancels the exchange
            return;
        case EOT: AddLog(false, "<EOT>"); return;
        default: AddLog(false, "<junk:" + Quote(std::string(1, b)) + ">"); return;
        }
    }

    // reply_ is kept after sending, so every later ENQ or NAK repeats it. Only the first send
    // after a badbcc fault is corrupted.
    void SendReply()
    {
        std::string f = Frame(reply_);
        if (corruptReply_) {
            // XOR with a nonzero value always changes the check byte, so the host sees a BCC
            // mismatch.
            f.back() ^= 0x5a;
            corruptReply_ = false;
            host_.Trace(1, "tx reply " + Quote(reply_) + " with a wrong check byte");
        } else {
            host_.Trace(IsPoll(reply_) ? 2 : 1, "tx reply " + Quote(reply_));
        }
        host_.Send(f);
    }

    // The character after P or N is the command code. Status ("1") replies are traced at level 2,
    // which keeps routine polling out of the level-1 trace.
    static bool IsPoll(const std::string &text) { return text.size() >= 2 && text[1] == '1'; }

    void CommandFrame(const std::string &text)
    {
        AddLog(true, text);
        bool poll = text == "C10";
        host_.Trace(poll ? 2 : 1, "rx " + Quote(text));
        // While silent, frames are logged but get no ACK, and the previous reply is kept.
        if (silent_)
            return;
        reply_.clear();
        corruptReply_ = false;
        // A frame whose text is DLE EOT resets the exchange. The reply has already been cleared
        // above.
        if (text == std::string{DLE, EOT}) {
            SendControl(DLE, "DLE (exchange reset)");
            return;
        }
        // Only the first matching fault applies. It is erased before use, and every branch of the
        // switch returns, so the iterator is not used after the erase.
        for (auto it = faults_.begin(); it != faults_.end(); ++it) {
            if (text.compare(0, it->prefix.size(), it->prefix) != 0)
                continue;
            Fault f = *it;
            faults_.erase(it);
            host_.Trace(1, "fault " + Describe(f) + " on " + Quote(text));
            switch (f.kind) {
            case Fault::Drop: return;
            case Fault::Nak: SendControl(NAK, "NAK"); return;
            case Fault::Refuse:
                SendControl(ACK, "ACK");
                // Example: refuse 25 armed for C6, with frame "C61", gives reply "N6125".
                reply_ = std::string("N") + text[1] + Param(text) + TwoDigits(f.code);
                return;
            case Fault::BadBcc:
                SendControl(ACK, "ACK");
                // The command still runs, card changes included. Only the first sending of its
                // reply carries a wrong check byte.
                reply_ = Execute(text);
                corruptReply_ = true;
                return;
            }
        }
        // Faults are checked before this test, so a fault without a filter also fires on a frame
        // that is not a command.
        if (text.size() < 2 || text[0] != 'C') {
            SendControl(NAK, "NAK (not a command)");
            return;
        }
        SendControl(ACK, "ACK");
        reply_ = Execute(text);
    }

    // A frame with no parameter, such as "C1", is treated as parameter '0'.
    static char Param(const std::string &text) { return text.size() > 2 ? text[2] : '0'; }

    // Carries out a command and gives the reply text.
    std::string Execute(const std::string &text)
    {
        const char code = text[1], param = Param(text);
        const std::string head = std::string(1, code) + param;
        // Digits() is evaluated after the command has changed the card. A capture therefore
        // reports "00", and a read of track 1 "ABC" with "C61" gives "P6101ABC".
        auto done = [&](const std::string &data = {}) { return "P" + head + Digits() + data; };
        auto refused = [&](int error) { return "N" + head + TwoDigits(error); };
        switch (code) {
        case '0': // initialise
        case '1': // status
        case '4':
        case ':': return done();
        case '2': // capture: the card goes into the bin
            if (card_)
                host_.Trace(1, "card captured");
            // Capture clears the slot and any forced digits even when no card is present, and
            // still reports done.
            card_.reset();
            digits_.clear();
            return done();
        case '3': // eject: "0" to the front (the card waits in the slot), "1" out at the back
            // Any parameter but '0' or '1' is refused. Without a card, a valid eject still reports
            // done.
            if (param != '0' && param != '1')
                return refused(kCannotExecute);
            if (card_ && param == '1') {
                card_.reset();
                digits_.clear();
                host_.Trace(1, "card ejected at the back");
            } else if (card_) {
                ejected_ = true;
                host_.Trace(1, "card ejected to the front");
            }
            return done();
        case '5': { // LEDs ("0" to "?") or buzzer (0x40 to 0x47)
            // Parameters '0' to '?' set leds_ to 0-15. Parameters 0x40 to 0x47 beep 0 to 7 times.
            unsigned char p = static_cast<unsigned char>(param);
            if (p >= 0x30 && p <= 0x3f) {
                leds_ = p - 0x30;
                host_.Trace(2, "LEDs " + std::to_string(leds_));
            } else if (p >= 0x40 && p <= 0x47) {
                host_.Trace(1, "buzzer " + std::to_string(p - 0x40) + " beeps");
            } else {
                return refused(kCannotExecute);
            }
            return done();
        }
        case '6': { // read a track
            int track = static_cast<unsigned char>(param) - 0x30;
            if (!card_ || track < 1 || track > 3)
                return refused(kCannotExecute);
            // Reading takes a card that waits in the slot back in, before the blank-track check.
            ejected_ = false; // a card waiting in the slot is taken back in
            const auto &t = card_->track[track - 1];
            if (!t || t->empty())
                return refused(kBlankTrack);
            host_.Trace(1, "read track " + std::to_string(track) + ": " + Quote(*t));
            return done(*t);
        }
        case '7': { // write a track
            int track = static_cast<unsigned char>(param) - 0x30;
            if (!card_ || track < 1 || track > 3)
                return refused(kCannotExecute);
            ejected_ = false;
            // The data starts after the parameter: "C72123" writes "123" to track 2. "C72" writes
            // an empty track, which a later read refuses as blank.
            card_->track[track - 1] = text.substr(3);
            host_.Trace(1, "wrote track " + std::to_string(track) + ": " + Quote(text.substr(3)));
            return done();
        }
        case '<': return done(version_);
        // Any parameter is accepted. For example, '3' stores 3, which Status shows.
        case '>': retries_ = static_cast<unsigned char>(param) - 0x30; return done();
        default: return refused(kCannotExecute);
        }
    }

    std::string model_;
    std::mt19937 rng_;
    Rx rx_ = Rx::Idle;
    std::string frame_;
    std::string reply_; // reply to the accepted command, sent on ENQ and again on NAK
    // Set by a badbcc fault. Cleared after one sending, when a new frame is accepted, and on line
    // reset.
    bool corruptReply_ = false;
    std::optional<Card> card_;
    bool ejected_ = false; // the card waits in the slot after an eject to the front
    std::string digits_;   // status digits forced by "digits"
    int leds_ = 0;
    int retries_ = 0;
    std::string version_ = "EN-20 SIM 1.0";
    std::deque<Fault> faults_;
    std::deque<LogEntry> log_;
};

} // namespace

// The seed fixes the sequence of cards that "insert random" makes.
std::unique_ptr<Device> CreateEn20(DeviceHost &host, const std::string &model, uint32_t seed)
{
    return std::make_unique<En20>(host, model, seed);
}

} // namespace tolvasim
