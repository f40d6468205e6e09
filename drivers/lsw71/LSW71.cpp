#include "drivers/lsw71/LSW71.h"

namespace {
const BadgeReaderRegistration registration({"LSW-71"}, BadgeReaderClassOf<TLSW71BadgeWriter>());
} // namespace

TLSW71BadgeWriter::TLSW71BadgeWriter(tb::TComponent *owner) : TCustomBadgeReader(owner)
{
    fTimerInterval = TProtKX4800::kTickMs;
    fCom = "COM1";
    fStartmm = 16.0;
}

std::unique_ptr<TBadgeProtocol> TLSW71BadgeWriter::MakeProtocol(HWND owner)
{
    return std::make_unique<TProtKX4800>(1, owner);
}

void TLSW71BadgeWriter::SetBpi(int32_t value)
{
    if (value != 0 && value != 1)
        throw tb::Exception("Bpi value invalid: use 0 or 1");
    if (ProtB)
        ProtB->SetBpi(value);
    fBPI = value;
}

double TLSW71BadgeWriter::Startmm()
{
    if (Protocol() != nullptr)
        fStartmm = Protocol()->Startmm();
    return fStartmm;
}

void TLSW71BadgeWriter::SetStartmm(double value)
{
    fStartmm = value;
    if (ProtB)
        ProtB->SetStartmm(value);
}

int32_t TLSW71BadgeWriter::CurrentOperation() { return Protocol() != nullptr ? Protocol()->PendingOperation() : 0; }
