#include "drivers/lsu20/ProtoUSBBadge.h"
#include "framework/BadgeRead.h"
#include "platform/BadgeDefs.h"
#include "transport/Channel.h"

namespace {

// The poll request: report id 0, then "00".
constexpr uint8_t kPollRequest[3] = {0x00, 0x30, 0x30};

} // namespace

TProtoUSBBadge::TProtoUSBBadge(HWND wnd) : TProtoUSBBadge(wnd, TSharedDeviceTable::DefaultName()) {}

TProtoUSBBadge::TProtoUSBBadge(HWND wnd, const std::string &tableName)
    : TBadgeProtocol(wnd), fWnd(wnd), FMappingHandle(tableName)
{
    fExchange.SetStato(sdStart);
    OpenDeviceTable();
}

TProtoUSBBadge::~TProtoUSBBadge()
{
    try {
        SetEnabled(false);
    } catch (...) {
        // A destructor never raises; releasing a device does not fail in practice.
    }
    // Before the fields go: no read thread may still deliver to this object.
    StopHidNotification();
}

void TProtoUSBBadge::OpenDeviceTable() { FMappingHandle.Open(); }

bool TProtoUSBBadge::ReserveDevice(uint32_t id, bool reserve) { return FMappingHandle.ReserveDevice(id, reserve); }

bool TProtoUSBBadge::Enabled() const
{
    std::lock_guard lock(fLock);
    return fActive;
}

void TProtoUSBBadge::SetEnabled(bool value)
{
    if (value)
        Enable();
    else
        Disable();
}

TStatiDispo TProtoUSBBadge::StatoLettore() const
{
    std::lock_guard lock(fLock);
    return fExchange.Stato();
}

std::string TProtoUSBBadge::LastTessera() const
{
    std::lock_guard lock(fLock);
    return fExchange.LastTessera();
}

uint8_t TProtoUSBBadge::StatoTessera() const
{
    std::lock_guard lock(fLock);
    return fExchange.StatoTessera();
}

bool TProtoUSBBadge::IsMonitor() const
{
    std::lock_guard lock(fLock);
    return fisMonitor;
}

void TProtoUSBBadge::SetIsMonitor(bool value)
{
    std::lock_guard lock(fLock);
    fisMonitor = value;
}

bool TProtoUSBBadge::HoldsDevice() const
{
    std::lock_guard lock(fLock);
    return MyHid != nullptr;
}

uint32_t TProtoUSBBadge::HeldDeviceID() const
{
    std::lock_guard lock(fLock);
    return MyHid != nullptr ? MyHid->DeviceID() : 0;
}

bool TProtoUSBBadge::IsReaderDevice(THidDevice *device)
{
    if (device->ProductName() != kProductName)
        return false;
    if (IsMonitor())
        return true;
    if (fTableFailed)
        return false; // one wait for a locked table per enable sequence, not one per device
    if (ReserveDevice(device->DeviceID(), true))
        return true;
    if (!FMappingHandle.Error().empty()) { // empty when another holder has it
        fTableFailed = true;
        NoteProblem(FMappingHandle.Error());
    }
    return false;
}

void TProtoUSBBadge::NoteProblem(const std::string &text)
{
    if (fProblem.empty())
        fProblem = text;
}

void TProtoUSBBadge::HidEnumerated(THidDevice *device, int index)
{
    {
        std::lock_guard lock(fLock);
        if (!fActive || MyHid != nullptr)
            return;
    }
    if (device->IsCheckedOut() || !IsReaderDevice(device))
        return;
    const bool reserved = !IsMonitor();
    THidDevice *taken = nullptr;
    if (Controller()->CheckOutByIndex(taken, index)) {
        std::lock_guard lock(fLock);
        MyHid = taken;
        fReserved = reserved;
    } else {
        NoteProblem(Controller()->LastError());
        // A reservation without the device would keep it from everyone, this object included.
        if (reserved)
            ReserveDevice(device->DeviceID(), false);
    }
}

void TProtoUSBBadge::HidArrived(THidDevice *) {}

bool TProtoUSBBadge::ReleaseHidDevice()
{
    THidDevice *device;
    bool reserved, monitor;
    {
        std::lock_guard lock(fLock);
        device = MyHid;
        if (device == nullptr)
            return false;
        MyHid = nullptr; // from here the read thread ignores the device's reports
        reserved = fReserved;
        fReserved = false;
        monitor = fisMonitor;
    }
    if (reserved)
        ReserveDevice(device->DeviceID(), false);
    // Waits for the read thread: fLock must not be held here.
    if (TGlobalHidController *controller = JoinedController())
        controller->CheckIn(device);
    return !monitor;
}

void TProtoUSBBadge::Enable()
{
    {
        std::lock_guard lock(fLock);
        if (fActive && MyHid != nullptr)
            return;
        fExchange.Reset();
        fActive = true;
        fExchange.SetStato(sdStart);
    }
    // A table that could not be had is tried again: it may have been mended meanwhile.
    fProblem.clear();
    fTableFailed = false;
    if (!IsMonitor() && !FMappingHandle.IsOpen() && !FMappingHandle.Open()) {
        fTableFailed = true;
        NoteProblem(FMappingHandle.Error());
    }
    try {
        StartHidNotification();
        EnumerateDevice(); // this object alone sees the enumeration
    } catch (...) {
        std::lock_guard lock(fLock);
        fActive = false;
        throw;
    }
    if (TGlobalHidController *controller = JoinedController())
        NoteProblem(controller->Backend().Problem());
    std::lock_guard lock(fLock);
    // Why no reader could be taken, when something stood in the way, before the time-out.
    if (MyHid == nullptr && !fProblem.empty())
        PostStdMessage(nullptr, fWnd, 0, DateTimeNow(), 3, fProblem);
    Notify(MyHid != nullptr ? fExchange.Device().Answers() : fExchange.Device().Lost());
}

void TProtoUSBBadge::Disable()
{
    {
        std::lock_guard lock(fLock);
        if (!fActive)
            return;
        fExchange.Reset();
        fActive = false;
    }
    ReleaseHidDevice();
    StopHidNotification();
}

void TProtoUSBBadge::HidDevicesChanged()
{
    {
        std::lock_guard lock(fLock);
        if (!fActive)
            return;
    }
    ReleaseHidDevice();
    {
        std::lock_guard lock(fLock);
        fActive = false;
    }
    Enable();
}

void TProtoUSBBadge::ForceGetDevices() { Controller()->DeviceChange(); }

void TProtoUSBBadge::SendPollRequest()
{
    if (!fisMonitor && MyHid != nullptr)
        MyHid->WriteFile(kPollRequest, sizeof kPollRequest); // a lost request ends in the time-out
}

void TProtoUSBBadge::Perform(const TUSBBadgeExchange::Actions &actions)
{
    for (int i = 0; i < actions.Polls; ++i)
        SendPollRequest();
    for (const auto &post : actions.Posts) {
        if (post.Msg == WMP_BADGEREAD)
            PostBadgeRead(fWnd, post.WParam, post.LParam, post.Card);
        else
            PostMessageW(fWnd, post.Msg, post.WParam, post.LParam);
    }
}

void TProtoUSBBadge::TimerProc()
{
    std::lock_guard lock(fLock);
    if (inTimer)
        return;
    struct InTimer {
        bool &flag;
        explicit InTimer(bool &f) : flag(f) { flag = true; }
        ~InTimer() { flag = false; }
    } running(inTimer);
    if (fActive && MyHid != nullptr) {
        TUSBBadgeExchange::Actions actions;
        fExchange.Tick(actions);
        Perform(actions);
    }
}

void TProtoUSBBadge::HidDataReceived(THidDevice *device, uint8_t, const uint8_t *data, uint16_t size)
{
    std::lock_guard lock(fLock);
    if (!fActive || device != MyHid || size == 0)
        return;
    TUSBBadgeExchange::Actions actions;
    fExchange.Report(data, size, inTimer, actions);
    Perform(actions);
}
