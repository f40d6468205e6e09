#include "drivers/prx30/dmProtrf.h"
#include "drivers/prx30/protoRDX530.h"
#include "platform/Exceptions.h"
#include "transport/PortWatch.h"

#include <algorithm>

TdmProtrf::TdmProtrf(HWND owner)
    : tb::TComponent(nullptr), Link(std::make_unique<TComPortLink>(owner, TLineErrorRule::Always)),
      wc1(std::make_unique<TWindowedComponent>(nullptr))
{
    Name = "dmProtrf";
    wc1->Name = "wc1";
    // Handled here, the removal of the port reaches the host as the one time-out of the removal
    // check, not as an error report besides.
    Link->Port().OnPortGone = [this](TApdComPort *cp) { ApdComPort1PortGone(cp); };
    wc1->OnMessage = [this](TMessage &msg, bool &handled) { wc1Message(msg, handled); };
    DataModuleCreate();
}

TdmProtrf::~TdmProtrf()
{
    fProto = nullptr;
    fWatch.reset();
    Link.reset();
    wc1.reset(); // messages still queued are dropped; their notices go with fNotices
}

void TdmProtrf::DataModuleCreate()
{
    wc1->HandleNeeded();
    try {
        fWatch =
            std::make_unique<TPortWatch>([this](const std::string &port, bool present) { PortChanged(port, present); });
    } catch (const tb::Exception &) {
        // No notices to be had from the system: a hang-up of the open port still tells.
    }
}

void TdmProtrf::ApdComPort1PortGone(TApdComPort *CP)
{
    PostDeviceChange(DBT_DEVICEREMOVECOMPLETE, "COM" + std::to_string(CP->ComNumber()));
}

void TdmProtrf::PortChanged(const std::string &port, bool present)
{
    // The open port is watched by the port component itself since it opened, which tells of its
    // removal through OnPortGone. A notice of this watch about it may be older than the port's
    // current line (the map changed again and the port was reopened on the new line meanwhile).
    const TApdComPort &own = Link->Port();
    if (!present && own.Open() && SamePortName(port, "COM" + std::to_string(own.ComNumber())))
        return;
    PostDeviceChange(present ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE, port);
}

void TdmProtrf::PostDeviceChange(WPARAM event, const std::string &port)
{
    auto notice = std::make_unique<TDevBroadcastPort>();
    notice->Name = port;
    const LPARAM lParam = reinterpret_cast<LPARAM>(notice.get());
    fNotices.push_back(std::move(notice));
    if (!PostMessageW(wc1->Handle(), WM_DEVICECHANGE, event, lParam))
        fNotices.pop_back();
}

std::unique_ptr<TDevBroadcastPort> TdmProtrf::TakeNotice(LPARAM lParam)
{
    // Messages are handled in the order they were posted: the notice is usually the first.
    const auto it = std::find_if(fNotices.begin(), fNotices.end(),
                                 [&](const auto &notice) { return reinterpret_cast<LPARAM>(notice.get()) == lParam; });
    if (it == fNotices.end())
        return nullptr;
    std::unique_ptr<TDevBroadcastPort> notice = std::move(*it);
    fNotices.erase(it);
    return notice;
}

void TdmProtrf::wc1Message(TMessage &Msg, bool &)
{
    if (Msg.Msg != WM_DEVICECHANGE)
        return;
    if (const std::unique_ptr<TDevBroadcastPort> notice = TakeNotice(Msg.LParam))
        CheckRemoval(Msg.WParam, *notice);
}

void TdmProtrf::CheckRemoval(WPARAM event, const TDevBroadcastPort &notice)
{
    if (event == DBT_DEVICEREMOVECOMPLETE && notice.DeviceType == DBT_DEVTYP_PORT && fProto != nullptr &&
        SamePortName(notice.Name, fProto->ComPort()) && fProto->Enabled())
        fProto->PortRemoved();
}
