// The line settings of a serial port in the terms of the Win32 serial API (bit rates, parity,
// stop and data bits, the DCB flags word, event and error bits), and the helpers that translate
// between them and the kernel's view of a tty.
#pragma once
#include "transport/Channel.h"

#include <cstdint>
#include <initializer_list>
#include <string>

// Raised for every failure to open or set up a port.
class ECommError : public EVectorError {
public:
    using EVectorError::EVectorError;
};

enum TBaudRate {
    cbr110,
    cbr300,
    cbr600,
    cbr1200,
    cbr2400,
    cbr4800,
    cbr9600,
    cbr14400,
    cbr19200,
    cbr28800,
    cbr38400,
    cbr56000,
    cbr57600,
    cbr115200,
    cbr128000,
    cbr256000,
    cbr230400,
    cbr460800,
    cbr921600
};
enum TParity { paNone, paOdd, paEven, paMark, paSpace };
enum TStopbits { sb1_0, sb1_5, sb2_0 };
enum TDatabits { da4, da5, da6, da7, da8 };
enum TC32EventState { evBreak, evCTS, evDSR, evError, evRing, evRlsd, evRxChar, evRxFlag, evTxEmpty };

// A set of TC32EventState: bit (1 << state) for each member.
using TC32EventType = uint32_t;
constexpr TC32EventType C32Events(std::initializer_list<TC32EventState> states)
{
    TC32EventType set = 0;
    for (auto s : states)
        set |= 1u << s;
    return set;
}

// The bit rate of a TBaudRate value.
uint32_t BaudRateValue(TBaudRate rate);

// Line event bits (the event mask of a signal); the Win32 values, which <windows.h> defines there.
#if !defined(_WIN32)
constexpr uint32_t EV_RXCHAR = 0x0001;
constexpr uint32_t EV_RXFLAG = 0x0002;
constexpr uint32_t EV_TXEMPTY = 0x0004;
constexpr uint32_t EV_CTS = 0x0008;
constexpr uint32_t EV_DSR = 0x0010;
constexpr uint32_t EV_RLSD = 0x0020;
constexpr uint32_t EV_BREAK = 0x0040;
constexpr uint32_t EV_ERR = 0x0080;
constexpr uint32_t EV_RING = 0x0100;
#endif
// The event mask of a set of events.
uint32_t C32EventMask(TC32EventType events);

// Line error bits; the Win32 values, which <windows.h> defines there.
#if !defined(_WIN32)
constexpr uint32_t CE_RXOVER = 0x0001;
constexpr uint32_t CE_OVERRUN = 0x0002;
constexpr uint32_t CE_RXPARITY = 0x0004;
constexpr uint32_t CE_FRAME = 0x0008;
constexpr uint32_t CE_BREAK = 0x0010;
constexpr uint32_t CE_TXFULL = 0x0100;
constexpr uint32_t CE_IOE = 0x0400;
constexpr uint32_t CE_MODE = 0x8000;
#endif

// The DCB flags word.
constexpr uint32_t DCB_BINARY = 0x0001;
constexpr uint32_t DCB_PARITY = 0x0002;
constexpr uint32_t DCB_OUTX_CTS = 0x0004;
constexpr uint32_t DCB_OUTX_DSR = 0x0008;
constexpr uint32_t DCB_DTR_MASK = 0x0030;
constexpr uint32_t DCB_DTR_ENABLE = 0x0010;
constexpr uint32_t DCB_DTR_HANDSHAKE = 0x0020;
constexpr uint32_t DCB_DSR_SENSITIVITY = 0x0040;
constexpr uint32_t DCB_RTS_MASK = 0x3000;
constexpr uint32_t DCB_RTS_ENABLE = 0x1000;
constexpr uint32_t DCB_RTS_HANDSHAKE = 0x2000;
constexpr uint32_t DCB_RTS_TOGGLE = 0x3000;

// The kernel's error counters of a port.
struct TLineCounters {
    uint32_t frame = 0, overrun = 0, parity = 0, brk = 0, buf_overrun = 0;
};
// The line error bits for the errors counted between two readings: frame CE_FRAME, hardware
// overrun CE_OVERRUN, parity CE_RXPARITY, break CE_BREAK, buffer overrun CE_RXOVER.
uint32_t LineErrorBits(const TLineCounters &before, const TLineCounters &after);
// The text of a set of line error bits: the first of OVERRUN, RX OVERFLOW, RX PARITY ERROR,
// BREAK ERROR, FRAME ERROR, I/O ERROR, MODE ERROR, TX FULL whose bit is set; empty for none.
std::string CommErrorText(uint32_t errors);

// The comm status of a port: hold flags (bit 0 CTS hold, bit 1 DSR hold) and queue counts.
struct TComStat {
    uint32_t fHold = 0;
    uint32_t cbInQue = 0;
    uint32_t cbOutQue = 0;
};

// The system's text of an error number (errno on Linux, GetLastError on Windows).
std::string SysMessage(int error);
