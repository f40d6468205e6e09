/*
 * Registers the LSW-71 writer class with defaults of port COM1, a 16.0 mm start distance and the
 * protocol's tick period, and builds its protocol on a serial port of its own.
 */
#include "drivers/lsw71/LSW71.h"

namespace {
const BadgeReaderRegistration registration({"LSW-71"}, BadgeReaderClassOf<TLSW71BadgeWriter>());
} // namespace

TLSW71BadgeWriter::TLSW71BadgeWriter(tb::TComponent *owner) : TCustomBadgeReader(owner)
{
    fTimerInterval = TLsw71Protocol::kTickMs;
    fCom = "COM1";
    fSettings.Startmm = 16.0;
}

std::unique_ptr<TBadgeProtocol> TLSW71BadgeWriter::MakeProtocol(HWND owner)
{
    // Line errors count while the device answers.
    auto port = std::make_unique<TSerialPort>(owner, TLineErrorRule::WhileAnswering, TAdapterSearch::Silab);
    return std::make_unique<TLsw71Protocol>(1, owner, std::move(port));
}

void TLSW71BadgeWriter::SetBpi(int32_t value)
{
    // Checked before the base setter runs, so a refused value, such as 2, leaves the density as it
    // was.
    if (value != 0 && value != 1)
        throw tb::Exception("Bpi value invalid: use 0 or 1");
    TCustomBadgeReader::SetBpi(value);
}
