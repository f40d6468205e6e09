#include "drivers/en20/SerialBadgeWriter2.h"
#include "framework/protoGEConst.h"
#include "platform/Application.h"

#include <exception>

namespace {

const BadgeReaderRegistration en20Models({"EN-20"}, BadgeReaderClassOf<TSerialBadgeWriter2>());

// Device error codes of a failed read.
constexpr intptr_t kReadErrorBadData = 24;
constexpr intptr_t kReadErrorBadInsert = 25;

} // namespace

TSerialBadgeWriter2::TSerialBadgeWriter2(tb::TComponent *owner) : TCustomBadgeReader(owner)
{
    fTimerInterval = 55;
    fCom = "COM1";
}

TSerialBadgeWriter2::~TSerialBadgeWriter2()
{
    try {
        SetActive(false);
    } catch (...) {
        tb::HandleApplicationException(this, std::current_exception());
    }
}

const TBadgeReaderClass *TSerialBadgeWriter2::ClassType() const
{
    return BadgeReaderClassOf<TSerialBadgeWriter2>();
}

bool TSerialBadgeWriter2::Active() { return ProtB != nullptr && ProtB->Enabled(); }

void TSerialBadgeWriter2::SetActive(bool value)
{
    if (value) {
        if (ProtB == nullptr)
            CreateProtocol();
        ProtB->SetEnabled(true);
    } else if (ProtB != nullptr) {
        // Closing the protocol dispatches one waiting message, whose handler may destroy this
        // reader; nothing of it is touched then.
        const auto alive = AliveToken();
        DestroyProtocol();
        if (!*alive)
            return;
    }
    TCustomBadgeReader::SetActive(value);
}

void TSerialBadgeWriter2::SetCOM(const std::string &value)
{
    if (ProtB != nullptr)
        ProtB->SetComPort(value);
    TCustomBadgeReader::SetCOM(value);
}

void TSerialBadgeWriter2::SetTrack(int32_t value)
{
    if (value < 1 || value > 3)
        throw tb::Exception("Tack value invalid: use 1 or 2 or 3");
    if (ProtB != nullptr)
        ProtB->SetTrack(value);
    TCustomBadgeReader::SetTrack(value);
}

void TSerialBadgeWriter2::SetTimeoutWrite(int32_t value)
{
    TCustomBadgeReader::SetTimeoutWrite(value);
    if (ProtB != nullptr)
        ProtB->SetTimeoutWrite(value);
}

TStatiDispo TSerialBadgeWriter2::Status() { return ProtB != nullptr ? ProtB->StatoLettore() : sdTimeout; }

std::string TSerialBadgeWriter2::DispVersion() { return ProtB != nullptr ? ProtB->Version() : std::string(); }

uint8_t TSerialBadgeWriter2::StatoTessera() { return ProtB != nullptr ? ProtB->StatoTessera() : 1; }

int32_t TSerialBadgeWriter2::CurrentOperation() { return ProtB != nullptr ? ProtB->RequestOperation() : 0; }

void TSerialBadgeWriter2::Inizializza()
{
    if (ProtB != nullptr)
        ProtB->Inizializza();
}

void TSerialBadgeWriter2::ReadTessera(uint8_t aTrack)
{
    if (ProtB != nullptr)
        ProtB->ReadTessera(aTrack);
}

void TSerialBadgeWriter2::EjectTessera()
{
    if (ProtB != nullptr)
        ProtB->EjectTessera();
}

void TSerialBadgeWriter2::EjectBack()
{
    if (ProtB != nullptr)
        ProtB->EjectBack();
}

void TSerialBadgeWriter2::CaptureTessera()
{
    if (ProtB != nullptr)
        ProtB->CaptureTessera();
}

void TSerialBadgeWriter2::ResetOperation() { ReadCard(); }

void TSerialBadgeWriter2::SetLed(bool statoLed1, bool statoLed2, bool statoLed3, bool statoled4)
{
    if (ProtB != nullptr)
        ProtB->SetLed(statoLed1, statoLed2, statoLed3, statoled4);
}

void TSerialBadgeWriter2::SetBuzzer(uint8_t numBeeps)
{
    if (ProtB != nullptr)
        ProtB->SetBuzzer(numBeeps);
}

void TSerialBadgeWriter2::SetReadWriteRetry(uint8_t num)
{
    if (ProtB != nullptr)
        ProtB->SetReadWriteRetry(num);
}

std::string TSerialBadgeWriter2::GetProtocolTessera()
{
    return ProtB != nullptr ? ProtB->LastTessera() : std::string();
}

void TSerialBadgeWriter2::DoTimer()
{
    if (ProtB != nullptr)
        ProtB->TimerProc();
}

void TSerialBadgeWriter2::CreateProtocol()
{
    ProtB = new TProtTWbadge2(1, Handle());
    try {
        ProtB->SetComPort(COM());
        ProtB->SetTrack(Track());
    } catch (...) {
        tb::HandleApplicationException(this, std::current_exception());
    }
}

void TSerialBadgeWriter2::DestroyProtocol()
{
    TProtTWbadge2 *p = ProtB;
    ProtB = nullptr;
    delete p;
}

void TSerialBadgeWriter2::DoWriteTessera(const std::string &data, uint8_t track)
{
    if (ProtB != nullptr)
        ProtB->WriteTessera(data, track);
}

void TSerialBadgeWriter2::DoDeviceError(TMessage &msg)
{
    if (msg.WParam == CMD_READ) {
        TBadgeNotifyEvent ev;
        if (msg.LParam == kReadErrorBadData)
            ev = OnBadCRCData;
        else if (msg.LParam == kReadErrorBadInsert)
            ev = OnBadInsertBadge;
        else
            ev = OnFailReadBadge;
        if (ev) {
            ev(this);
            return;
        }
    }
    TCustomBadgeReader::DoDeviceError(msg);
}
