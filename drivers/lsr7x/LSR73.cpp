#include "drivers/lsr7x/LSR73.h"
#include "framework/protoGEConst.h"
#include "platform/Application.h"

#include <exception>

namespace {
const BadgeReaderRegistration registration({"LSR-73", "PXD-800", "PXD-900"},
                                           BadgeReaderClassOf<TLSR73BadgeReader>());
} // namespace

TLSR73BadgeReader::TLSR73BadgeReader(tb::TComponent *owner) : TCustomBadgeReader(owner)
{
    fTimerInterval = 55;
    TLSR73BadgeReader::SetCOM("COM3");
}

TLSR73BadgeReader::~TLSR73BadgeReader()
{
    try {
        TLSR73BadgeReader::SetActive(false);
    } catch (...) {
        // Freeing the protocol closes its port, which does not fail in practice.
    }
}

bool TLSR73BadgeReader::Active() { return ProtB != nullptr && ProtB->Enabled(); }

void TLSR73BadgeReader::SetActive(bool value)
{
    try {
        if (value) {
            if (ProtB == nullptr)
                CreateProtocol();
            ProtB->SetEnabled(true);
        } else if (ProtB != nullptr) {
            DestroyProtocol();
        }
    } catch (...) {
        // The timer runs regardless: it retries a port that did not open. The protocol's error
        // is the one reported.
        try {
            TCustomBadgeReader::SetActive(value);
        } catch (...) {
        }
        throw;
    }
    TCustomBadgeReader::SetActive(value);
}

void TLSR73BadgeReader::SetCOM(const std::string &value)
{
    if (ProtB != nullptr)
        ProtB->SetComPort(value);
    TCustomBadgeReader::SetCOM(value);
}

void TLSR73BadgeReader::SetTrack(int32_t value)
{
    if (value < 1 || value > 7)
        throw tb::Exception("Tack value invalid: use 1 to 7");
    if (ProtB != nullptr)
        ProtB->SetTrack(value);
    TCustomBadgeReader::SetTrack(value);
}

TStatiDispo TLSR73BadgeReader::Status() { return ProtB != nullptr ? ProtB->StatoLettore() : sdTimeout; }

std::string TLSR73BadgeReader::DispVersion() { return {}; }

uint8_t TLSR73BadgeReader::StatoTessera() { return 1; }

void TLSR73BadgeReader::Inizializza()
{
    if (ProtB != nullptr)
        ProtB->Inizializza();
}

std::string TLSR73BadgeReader::GetProtocolTessera() { return ProtB != nullptr ? ProtB->LastTessera() : std::string(); }

void TLSR73BadgeReader::DoTimer()
{
    if (inTimer)
        return;
    inTimer = true;
    try {
        if (ProtB != nullptr)
            ProtB->TimerProc();
    } catch (...) {
        inTimer = false;
        throw;
    }
    inTimer = false;
}

void TLSR73BadgeReader::CreateProtocol()
{
    ProtB = new TProtLSR7x(1, Handle());
    ProtB->SetTrack(fTrack);
    try {
        ProtB->SetComPort(fCom);
    } catch (...) {
        tb::HandleApplicationException(this, std::current_exception());
    }
}

void TLSR73BadgeReader::DestroyProtocol()
{
    TProtLSR7x *p = ProtB;
    ProtB = nullptr;
    delete p;
}

void TLSR73BadgeReader::DoDeviceError(TMessage &msg)
{
    if (msg.WParam == CMD_READ) {
        TBadgeNotifyEvent ev;
        switch (msg.LParam) {
        case 24: ev = OnBadCRCData; break;
        case 25: ev = OnBadInsertBadge; break;
        default: ev = OnFailReadBadge; break;
        }
        if (ev) {
            ev(this);
            return;
        }
    }
    TCustomBadgeReader::DoDeviceError(msg);
}
