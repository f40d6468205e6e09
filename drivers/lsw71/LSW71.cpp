#include "drivers/lsw71/LSW71.h"

namespace {
const BadgeReaderRegistration registration({"LSW-71"}, BadgeReaderClassOf<TLSW71BadgeWriter>());
} // namespace

TLSW71BadgeWriter::TLSW71BadgeWriter(tb::TComponent *owner) : TCustomBadgeReader(owner)
{
    fTimerInterval = TProtKX4800::kTickMs;
    fCom = "COM1";
    fSettings.Startmm = 16.0;
}

std::unique_ptr<TBadgeProtocol> TLSW71BadgeWriter::MakeProtocol(HWND owner)
{
    // Line errors count while the device answers.
    auto link = std::make_unique<TComPortLink>(owner, TLineErrorRule::WhileAnswering);
    return std::make_unique<TProtKX4800>(1, owner, std::move(link));
}

void TLSW71BadgeWriter::SetBpi(int32_t value)
{
    if (value != 0 && value != 1)
        throw tb::Exception("Bpi value invalid: use 0 or 1");
    TCustomBadgeReader::SetBpi(value);
}
