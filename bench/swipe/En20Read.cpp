// The EN-20 motorised encoder's read: the bench plays the encoder on a pty. The library polls the
// card status on every fifth 55 ms tick; the bench reports a card taken in on one poll and gone
// again on the next, so that every card is read once: on the card's arrival the library asks for
// the track at once (C62), the bench accepts (ACK), and a couple of milliseconds after the
// library's ENQ it sends the reply with the card's number. A card takes two polls, about 550 ms.
#include "swipe/FamilyPaths.h"
#include "swipe/HostCallback.h"

#include <poll.h>
#include <thread>
#include <unistd.h>

namespace swipebench {

namespace {

constexpr char STX = 0x02, ETX = 0x03, EOT = 0x04, ENQ = 0x05, ACK = 0x06, DLE = 0x10, NAK = 0x15;
constexpr int kCardGapMs = 550;

// STX, text, ETX and the XOR of the text and the ETX.
std::string En20Frame(const std::string &text)
{
    char bcc = ETX;
    for (char c : text)
        bcc ^= c;
    return std::string(1, STX) + text + ETX + bcc;
}

// The reply to a read of track 2 with the card in: done, status 01, the track's text.
std::string ReadReplyOf(long id) { return En20Frame("P6201" + std::to_string(id)); }

// The encoder's side of the line: command frames accepted with ACK, their replies sent on ENQ.
class En20Device {
public:
    En20Device(const Pty &pty, CardSchedule &cards, int samples) : pty_(pty), cards_(cards), samples_(samples) {}

    // Answers the library until stop is raised.
    void Run(const StopSignal &stop)
    {
        for (;;) {
            pollfd p[2] = {{pty_.master, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
            if (poll(p, 2, -1) <= 0)
                continue;
            if (p[1].revents != 0)
                return;
            char buf[256];
            const ssize_t n = read(pty_.master, buf, sizeof buf);
            for (ssize_t i = 0; i < n; ++i)
                Received(buf[i]);
        }
    }

private:
    void Received(char b)
    {
        if (inFrame_) {
            if (awaitingBcc_) {
                inFrame_ = awaitingBcc_ = false;
                char bcc = ETX;
                for (char c : text_)
                    bcc ^= c;
                if (bcc == b)
                    CommandFrame(text_);
                else
                    pty_.Write(std::string(1, NAK));
            } else if (b == ETX) {
                awaitingBcc_ = true;
            } else {
                text_ += b;
            }
            return;
        }
        switch (b) {
        case STX:
            inFrame_ = true;
            text_.clear();
            break;
        case ENQ: SendReply(); break;
        case NAK: pty_.Write(reply_.empty() ? std::string(1, DLE) : En20Frame(reply_)); break;
        case DLE: reply_.clear(); break; // the library cancels the exchange
        default: break;                  // the EOT after a DLE
        }
    }

    void CommandFrame(const std::string &text)
    {
        reply_.clear();
        if (text == std::string{DLE, EOT}) {
            pty_.Write(std::string(1, DLE));
            return;
        }
        if (text.size() < 2 || text[0] != 'C') {
            pty_.Write(std::string(1, NAK));
            return;
        }
        pty_.Write(std::string(1, ACK));
        const char code = text[1], param = text.size() > 2 ? text[2] : '0';
        if (code == '1') // the status poll: a card comes, or the card read goes
            cardIn_ = !cardIn_ && next_ < samples_;
        if (code == '6') {
            if (cardIn_)
                readPending_ = true;
            else
                reply_ = std::string("N6") + param + "02"; // no card: cannot execute
            return;
        }
        reply_ = std::string("P") + code + param + (cardIn_ ? "01" : "00");
    }

    void SendReply()
    {
        if (readPending_) {
            readPending_ = false;
            SleepUntil(NowNs() + GapNs(2, next_));
            reply_ = "P6201" + std::to_string(next_);
            const std::string frame = En20Frame(reply_);
            cards_.MarkSent(next_++);
            pty_.Write(frame);
            return;
        }
        pty_.Write(reply_.empty() ? std::string(1, DLE) : En20Frame(reply_));
    }

    const Pty &pty_;
    CardSchedule &cards_;
    const int samples_;
    bool inFrame_ = false, awaitingBcc_ = false;
    std::string text_;
    std::string reply_; // to the command accepted last, sent on ENQ and again on NAK
    bool readPending_ = false;
    bool cardIn_ = false;
    int next_ = 0;
};

} // namespace

void En20ReadToHost(int samples)
{
    PtyFloor(samples, kCardGapMs, ReadReplyOf);
    Pty pty;
    CardSchedule cards(samples);
    g_host.handles = {StartReader(pty, "EN-20")};
    En20Device encoder(pty, cards, samples);
    StopSignal stop;
    std::thread device([&] { encoder.Run(stop); });
    PumpUntil([&] { return g_host.reads >= samples; }, NowNs() + samples * 1'000'000'000LL + 10'000'000'000LL);
    stop.Raise();
    device.join();
    TBStop(g_host.handles[0]);
    PrintHostLatency("read reply to host callback (EN-20):", samples);
}

} // namespace swipebench
