// A serial port component addressed by port number: port n is the port named COM<n> in the serial
// port map. It opens only when asked, sends strings, hands out received bytes by count, and
// reports data available and line errors through its events, on the thread that opened it.
// Line: 9600 bit/s, 8 data bits, no parity, one stop bit, no flow control, DTR and RTS raised
// while open. Failures of an open port (a hang-up, a failed write) are reported to the owner
// window as WMP_PROTERROR, like every serial channel's; a port that goes away closes itself.
#pragma once
#include "transport/comWin32.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TApdComPort;

using TPortGoneEvent = std::function<void(TApdComPort *CP)>;

// Bytes are waiting: how many (at most 65535 per event; more arrive as further events).
using TTriggerAvailEvent = std::function<void(TApdComPort *CP, uint16_t Count)>;
// A line error: its error bits (CE_*) and whether a break was seen.
using TTriggerLineErrorEvent = std::function<void(TApdComPort *CP, uint16_t Error, uint16_t LineBreak)>;

class TApdComPort {
public:
    // Closed, port number 0; reports go to window owner.
    explicit TApdComPort(HWND owner);
    ~TApdComPort();
    TApdComPort(const TApdComPort &) = delete;
    TApdComPort &operator=(const TApdComPort &) = delete;

    int32_t ComNumber() const { return fComNumber; }
    // Setting a new number while open closes the port and opens it on the new number (which may
    // raise, leaving it closed).
    void SetComNumber(int32_t value);
    bool Open() const;
    // Opening port 0, or a port that is missing or busy, raises ECommError and leaves it closed.
    void SetOpen(bool value);
    // Sends s; false when the port is closed or failed (the failure is reported to the owner).
    bool PutString(const std::string &s);
    // Copies up to count received bytes into buf; the number copied.
    int32_t GetBlock(uint8_t *buf, int32_t count);
    // Takes up to count received bytes and calls use(bytes, n) with them when there are any. A
    // block of the usual size is taken into a buffer on the stack, without allocating.
    template <class Use>
    void TakeBlock(uint16_t count, Use use)
    {
        uint8_t small[512];
        std::vector<uint8_t> large;
        uint8_t *bytes = small;
        if (count > sizeof small) {
            large.resize(count);
            bytes = large.data();
        }
        const int32_t n = GetBlock(bytes, count);
        if (n > 0)
            use(static_cast<const uint8_t *>(bytes), n);
    }

    TTriggerAvailEvent OnTriggerAvail;
    TTriggerLineErrorEvent OnTriggerLineError;
    // The port went away (its line hung up, or its name left the port map) and has been closed.
    // Without a handler the owner window gets one error report.
    TPortGoneEvent OnPortGone;

private:
    void Received(int32_t count);

    std::unique_ptr<TComm32> fPort;
    int32_t fComNumber = 0;
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};

// The number formed by the decimal digits at the end of text: 12 for "COM12" and for "12"; 0 when
// text does not end in a digit (or the number does not fit).
int32_t PortNumberOf(const std::string &text);
