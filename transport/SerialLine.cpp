/*
 * Converts the line-setting enums to Win32-style values: bit rates, event masks, line error bits
 * taken from changes in the line counters, and the name of an error.
 */
#include "transport/SerialLine.h"

namespace {

// Indexed by TBaudRate in the enum's order, which is not ascending (256000 comes before 230400).
constexpr uint32_t kBaudRates[] = {110,   300,   600,   1200,   2400,   4800,   9600,   14400,  19200, 28800,
                                   38400, 56000, 57600, 115200, 128000, 256000, 230400, 460800, 921600};

} // namespace

// rate must be a valid TBaudRate; the table is indexed directly.
uint32_t BaudRateValue(TBaudRate rate) { return kBaudRates[rate]; }

// Each bit s of events from evBreak to evTxEmpty adds bits[s] to the mask; other bits are ignored.
uint32_t C32EventMask(TC32EventType events)
{
    static const uint32_t bits[] = {EV_BREAK, EV_CTS,    EV_DSR,    EV_ERR,    EV_RING,
                                    EV_RLSD,  EV_RXCHAR, EV_RXFLAG, EV_TXEMPTY};
    uint32_t mask = 0;
    for (int s = evBreak; s <= evTxEmpty; ++s)
        if (events & (1u << s))
            mask |= bits[s];
    return mask;
}

// Each counter that changed between the two snapshots sets its CE_ bit, whatever the size of the
// change; equal snapshots give 0.
uint32_t LineErrorBits(const TLineCounters &before, const TLineCounters &after)
{
    uint32_t bits = 0;
    if (after.frame != before.frame)
        bits |= CE_FRAME;
    if (after.overrun != before.overrun)
        bits |= CE_OVERRUN;
    if (after.parity != before.parity)
        bits |= CE_RXPARITY;
    if (after.brk != before.brk)
        bits |= CE_BREAK;
    if (after.buf_overrun != before.buf_overrun)
        bits |= CE_RXOVER;
    return bits;
}

// Only the first set bit in table order is named: OVERRUN together with FRAME gives "OVERRUN"; no
// known bit gives an empty string.
std::string CommErrorText(uint32_t errors)
{
    static const struct {
        uint32_t bit;
        const char *text;
    } table[] = {{CE_OVERRUN, "OVERRUN"},   {CE_RXOVER, "RX OVERFLOW"}, {CE_RXPARITY, "RX PARITY ERROR"},
                 {CE_BREAK, "BREAK ERROR"}, {CE_FRAME, "FRAME ERROR"},  {CE_IOE, "I/O ERROR"},
                 {CE_MODE, "MODE ERROR"},   {CE_TXFULL, "TX FULL"}};
    for (const auto &row : table)
        if (errors & row.bit)
            return row.text;
    return {};
}
