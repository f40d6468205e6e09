#include "framework/CustomBadgeReader.h"
#include "framework/BadgeRead.h"
#include "framework/DigitSubstitution.h"
#include "framework/TesseraChecksum.h"
#include "platform/Application.h"
#include "platform/BadgeDefs.h"
#include "platform/DebugLog.h"
#include "platform/Windows.h"
#include "transport/Channel.h"
#include <cstdio>
#include <exception>
#include <memory>

namespace {

constexpr UINT_PTR ReaderTimerId = 1;

// Device error codes of a failed read.
constexpr LPARAM kReadErrorBadData = 24;
constexpr LPARAM kReadErrorBadInsert = 25;

// The error report of a WMP_PROTERROR: owned by the receiving window from posting on.
std::unique_ptr<TStdMessage> TakeStdMessage(LPARAM lParam)
{
    return std::unique_ptr<TStdMessage>(reinterpret_cast<TStdMessage *>(lParam));
}

} // namespace

TCustomBadgeReader::TCustomBadgeReader(tb::TComponent *owner, const TBadgeFamily &family)
    : TCustomWindowedComponent(owner), fCheckCRCTes(family.Checksums), fCrypt(family.Checksums), fFamily(family),
      fCom(family.Com), fTimerInterval(family.TimerMs)
{
    fSettings.Startmm = family.Startmm;
    BuildCryptRows();
}

TCustomBadgeReader::~TCustomBadgeReader()
{
    try {
        DestroyProtocol();
    } catch (...) {
        tb::HandleApplicationException(this, std::current_exception());
    }
    // Without creating a window only to stop a timer it cannot have.
    if (HandleAllocated())
        StopTimer();
    fActive = false;
    // Release the window here, while this class's DroppedMessage is still the one that runs, so
    // that error reports still queued for it are freed.
    ReleaseHandle();
}

void TCustomBadgeReader::SetTrack(int32_t value)
{
    if (fFamily.TrackError != nullptr && !fFamily.TrackSupported(value))
        throw tb::Exception(fFamily.TrackError);
    ChangeSettings([&](TBadgeSettings &s) { s.Track = value; });
}

void TCustomBadgeReader::SetBpi(int32_t value)
{
    if (fFamily.KeepsStripeLayout)
        ChangeSettings([&](TBadgeSettings &s) { s.Bpi = value; });
}

void TCustomBadgeReader::SetStartmm(double value)
{
    if (fFamily.KeepsStripeLayout)
        ChangeSettings([&](TBadgeSettings &s) { s.Startmm = value; });
}

void TCustomBadgeReader::SetCoercitivity(TCoercitivity value)
{
    if (fFamily.CoercitivitySupported(value))
        ChangeSettings([&](TBadgeSettings &s) { s.Coercitivity = value; });
}

void TCustomBadgeReader::SetTimeoutWrite(int32_t value)
{
    ChangeSettings([&](TBadgeSettings &s) { s.TimeoutWrite = value; });
}

void TCustomBadgeReader::SetCOM(const std::string &value)
{
    fTimeoutTold = false;
    // An open port is reopened on the new name.
    if (ProtB)
        ProtB->SetComPort(value);
    fCom = value;
}

void TCustomBadgeReader::SetCheckCRCTes(bool value) { fCheckCRCTes = value; }
void TCustomBadgeReader::SetCrypt(bool value) { fCrypt = value; }

bool TCustomBadgeReader::Active() { return ProtB ? ProtB->Enabled() : fActive; }

void TCustomBadgeReader::StartTimer()
{
    // Setting the timer again while active restarts it under the same identifier.
    if (SetTimer(Handle(), ReaderTimerId, static_cast<UINT>(fTimerInterval), nullptr) == 0)
        throw tb::EOutOfResources("Unable to allocate timer");
}

void TCustomBadgeReader::StopTimer() { KillTimer(Handle(), ReaderTimerId); }

void TCustomBadgeReader::SetActive(bool value)
{
    fTimeoutTold = false;
    if (!value) {
        DestroyProtocol();
        StopTimer();
        fActive = false;
        return;
    }
    if (!ProtB && fFamily.MakeProtocol != nullptr)
        CreateProtocol();
    std::exception_ptr enableError;
    if (ProtB) {
        try {
            ProtB->SetEnabled(true);
        } catch (...) {
            enableError = std::current_exception();
        }
        // A protocol that keeps trying a port that did not open stays enabled: its timer runs.
        if (enableError && !ProtB->Enabled())
            std::rethrow_exception(enableError);
    }
    try {
        ticksSuspended = false;
        StartTimer();
    } catch (...) {
        if (!enableError)
            throw;
    }
    fActive = true;
    if (enableError)
        std::rethrow_exception(enableError);
}

// A family that makes no protocol has no device state of its own to give: it must supply it.

TStatiDispo TCustomBadgeReader::Status()
{
    if (fFamily.MakeProtocol == nullptr)
        throw EBadgeError("Abstract Error");
    return ProtB ? ProtB->StatoLettore() : sdTimeout;
}

void TCustomBadgeReader::CreateProtocol()
{
    ProtB = fFamily.MakeProtocol(Handle());
    try {
        // A new protocol waits for a write as long as its own default says, whatever the reader's
        // write time-out: only a time-out set while it exists reaches it.
        TBadgeSettings settings = fSettings;
        settings.TimeoutWrite = ProtB->Settings().TimeoutWrite;
        ProtB->ApplySettings(settings);
        // The port last: a name the protocol refuses leaves the settings applied.
        ProtB->SetComPort(fCom);
    } catch (...) {
        tb::HandleApplicationException(this, std::current_exception());
    }
}

void TCustomBadgeReader::DestroyProtocol()
{
    // Out of reach before it goes: closing its channel must not find it half destroyed.
    std::unique_ptr<TBadgeProtocol> protocol = std::move(ProtB);
}

void TCustomBadgeReader::DoTimer()
{
    if (!ProtB || inTimer)
        return;
    inTimer = true;
    try {
        ProtB->TimerProc();
    } catch (...) {
        inTimer = false;
        throw;
    }
    inTimer = false;
    if (ProtB && ProtB->IdleBetweenTicks()) {
        StopTimer();
        ticksSuspended = true;
    }
}

void TCustomBadgeReader::DoWriteTessera(const std::string &data, uint8_t track)
{
    if (!fFamily.Writer)
        throw EBadgeError("Unsupported Badge Function");
    if (ProtB)
        ProtB->WriteTessera(data, track);
}

int32_t TCustomBadgeReader::CurrentOperation()
{
    if (ProtB)
        return ProtB->CurrentOperation();
    return fFamily.MakeProtocol != nullptr && fFamily.Writer ? 0 : CMD_READ;
}

void TCustomBadgeReader::WriteCard(const std::string &CodTessera)
{
    const auto aTrack = static_cast<uint8_t>(fSettings.Track);
    std::string s = CodTessera;
    if (aTrack == 2) {
        const bool checkCrc = fCheckCRCTes, crypt = fCrypt;
        // The checksum is taken over the plain data, before the substitution.
        if (checkCrc) {
            const int32_t crc = TesseraChecksum(CodTessera);
            s += static_cast<char>('0' + crc / 10);
            s += static_cast<char>('0' + crc % 10);
        }
        if (crypt)
            s = EncodeTessera(s);
    }
    DoWriteTessera(s, aTrack);
}

void TCustomBadgeReader::ResetOperation()
{
    if (ProtB)
        ProtB->ReadTessera(static_cast<uint8_t>(fSettings.Track));
}

std::string TCustomBadgeReader::ErrorDescription(intptr_t code)
{
    switch (code) {
    case 0:
    case 1:
    case 4: return "Communication error";
    case 2: return "Cannot execute";
    case 5: return "Time Error";
    case 6: return "Card Error";
    case 10:
    case 17:
    case 18: return "Card Jammed";
    case 11: return "Shutter Error";
    case 16: return "Card Moved";
    case 19: return "Error communicating with IC processor";
    case 20: return "Error writing";
    case 21:
    case 22:
    case 23:
    case 24: return "Read Error";
    case 25: return "Blank Track";
    case 27: return "Card Entry Disabled";
    case 30: return "Power down";
    default: return "";
    }
}

// Events are fired through a copy of the handler: a handler may reassign its own event, or
// destroy the reader, so nothing of this object is touched once an event has been fired.

void TCustomBadgeReader::DoTimeout()
{
    if (fFamily.TimeoutReportedOnce) {
        if (fTimeoutTold)
            return;
        fTimeoutTold = true;
    }
    if (auto ev = OnTimeout)
        ev(this);
}

void TCustomBadgeReader::DoRestore()
{
    fTimeoutTold = false;
    if (auto ev = OnRestore)
        ev(this);
}

void TCustomBadgeReader::DoDeviceError(TMessage &msg)
{
    if (msg.WParam == CMD_READ && fFamily.ReadErrorsAsReadEvents) {
        TBadgeNotifyEvent ev;
        switch (msg.LParam) {
        case kReadErrorBadData: ev = OnBadCRCData; break;
        case kReadErrorBadInsert: ev = OnBadInsertBadge; break;
        default: ev = OnFailReadBadge; break;
        }
        if (ev) {
            ev(this);
            return;
        }
    }
    if (auto ev = OnError)
        ev(this, static_cast<uint8_t>(msg.WParam), static_cast<uint8_t>(msg.LParam), ErrorDescription(msg.LParam));
}

void TCustomBadgeReader::DoCommandDone(TMessage &msg)
{
    if (msg.WParam == CMD_WRITE) {
        if (auto ev = OnWritedBadge)
            ev(this);
    }
}

void TCustomBadgeReader::DoProtocolError(TMessage &msg)
{
    // Freed on every path, also when the event raises.
    const std::unique_ptr<TStdMessage> report = TakeStdMessage(msg.LParam);
    if (report)
        tb::DebugLogF("reader %s on '%s': error report (kind %d): %s", fFamily.Name, fCom.c_str(),
                      static_cast<int>(report->tipo), report->dataStr.c_str());
    if (report && report->tipo == 0 && !report->dataStr.empty()) {
        if (auto ev = OnError)
            ev(this, 0, 0, report->dataStr);
    }
}

void TCustomBadgeReader::DoReadResult(TMessage &msg)
{
    // Freed on every path, also when an event raises.
    const std::unique_ptr<TBadgeRead> read = TakeBadgeRead(msg.LParam);
    if (!read)
        return;
    switch (read->Result) {
    case BADGEREAD_OK: {
        std::string s = std::move(read->Tessera);
        if (fSettings.Track == 2) {
            const bool checkCrc = fCheckCRCTes, crypt = fCrypt;
            // Undo the substitution first: the checksum was taken over the plain data.
            if (crypt)
                s = DecodeTessera(s);
            if (checkCrc) {
                if (!CheckTesseraChecksum(s)) {
                    if (auto ev = OnBadCRCData)
                        ev(this);
                    return;
                }
                s.resize(s.size() - 2);
            }
        }
        if (auto ev = OnReadedBadge)
            ev(this, s);
        break;
    }
    case BADGEREAD_FAILED:
        if (auto ev = OnFailReadBadge)
            ev(this);
        break;
    case BADGEREAD_BADCRC:
        if (auto ev = OnBadCRCData)
            ev(this);
        break;
    default: break;
    }
}

void TCustomBadgeReader::DoStatusChanged(TMessage &msg)
{
    if (auto ev = OnChangedBadgeStatus)
        ev(this, static_cast<int32_t>(msg.LParam));
}

void TCustomBadgeReader::DoCommError(TMessage &)
{
    if (auto ev = OnError)
        ev(this, 0, 0, "Communication Error");
}

void TCustomBadgeReader::DoBadInsert(TMessage &)
{
    if (auto ev = OnBadInsertBadge)
        ev(this);
}

// The log's line for a reader message that tells of trouble or its end; none for the others.
void TCustomBadgeReader::LogMessage(const TMessage &msg) const
{
    const char *what = nullptr;
    switch (msg.Msg) {
    case WMP_COMMERROR: what = "communication error"; break;
    case WMP_TIMEOUT: what = "device silent (time-out)"; break;
    case WMP_RESTORE: what = "device answers"; break;
    case WMP_BADINSERT: what = "card badly inserted"; break;
    case WMP_DEVERROR: what = "device error"; break;
    default: return;
    }
    tb::DebugLogF("reader %s on '%s': %s (command %d, code %d)", fFamily.Name, fCom.c_str(), what,
                  static_cast<int>(msg.WParam), static_cast<int>(msg.LParam));
}

void TCustomBadgeReader::MessageHandler(TMessage &msg, bool &handled)
{
    // Reader messages are handled whether or not an event is assigned.
    handled = true;
    if (tb::DebugEnabled())
        LogMessage(msg);
    // A protocol that reports something may have work for its ticks again.
    if (ticksSuspended && msg.Msg >= WMP_PROTERROR && msg.Msg <= WMP_CMDDONE && fActive) {
        ticksSuspended = false;
        StartTimer();
    }
    switch (msg.Msg) {
    case WM_TIMER: DoTimer(); break;
    case WMP_PROTERROR: DoProtocolError(msg); break;
    case WMP_BADGEREAD: DoReadResult(msg); break;
    case WMP_BADGESTATUS: DoStatusChanged(msg); break;
    case WMP_COMMERROR: DoCommError(msg); break;
    case WMP_TIMEOUT: DoTimeout(); break;
    case WMP_RESTORE: DoRestore(); break;
    case WMP_BADINSERT: DoBadInsert(msg); break;
    case WMP_DEVERROR: DoDeviceError(msg); break;
    case WMP_CMDDONE: DoCommandDone(msg); break;
    default:
        if (ProtB && fFamily.SystemMessage != nullptr && fFamily.SystemMessage(*ProtB, msg))
            break;
        TCustomWindowedComponent::MessageHandler(msg, handled);
        break;
    }
}

void TCustomBadgeReader::DroppedMessage(const MSG &msg)
{
    if (msg.message == WMP_PROTERROR)
        TakeStdMessage(msg.lParam).reset();
    else if (msg.message == WMP_BADGEREAD)
        TakeBadgeRead(msg.lParam).reset();
    else
        TCustomWindowedComponent::DroppedMessage(msg);
}
