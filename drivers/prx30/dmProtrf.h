// The data module of the PRX-30 protocol: its serial port (a TComPortLink, whose line errors are
// reported whatever the device state), and a windowed component that receives device-change
// messages about serial ports leaving the system and coming back.
//
// The messages stand in for the system's device-change broadcast: WM_DEVICECHANGE with the
// removal-complete or arrival code, LParam a port notice (device type and port name). They come
// from a port watch (every port of the port map, or of the kernel, that goes or comes) and from
// the port component itself when its line hangs up or its own map entry goes. The module keeps
// each notice until its message is handled, so that a message dropped with the window frees
// nothing twice and leaks nothing; a message whose LParam is not a notice of this module is
// ignored.
#pragma once
#include "framework/WindowedComponent.h"
#include "platform/BadgeDefs.h"
#include "platform/Component.h"
#include "tbplatform.h"
#include "transport/ComPortLink.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

class TPortWatch;
class TProtRDX530;

// What a device-change message (WM_DEVICECHANGE) tells about a port.
struct TDevBroadcastPort {
    uint32_t DeviceType = DBT_DEVTYP_PORT;
    std::string Name; // the port's name, e.g. COM5
};

class TdmProtrf : public tb::TComponent {
public:
    // The port component reports its failures to the window owner. The windowed component gets
    // its window now, on the calling thread, and the port watch starts (without one, when the
    // system offers none, a hang-up of the port still tells of its removal).
    explicit TdmProtrf(HWND owner);
    ~TdmProtrf() override;

    // The protocol that receives the removal notices; not owned. It attaches itself to Link too.
    TProtRDX530 *fProto = nullptr;
    std::unique_ptr<TComPortLink> Link;
    std::unique_ptr<TWindowedComponent> wc1;

    // Posts a device-change message about port to wc1: event DBT_DEVICEREMOVECOMPLETE or
    // DBT_DEVICEARRIVAL.
    void PostDeviceChange(WPARAM event, const std::string &port);
    // Notices posted and not yet handled.
    size_t PendingNotices() const { return fNotices.size(); }

private:
    void DataModuleCreate();
    // The port went away and has closed itself.
    void ApdComPort1PortGone(TApdComPort *CP);
    void wc1Message(TMessage &Msg, bool &Handled);
    // The port watch saw port go (present false) or come.
    void PortChanged(const std::string &port, bool present);
    // Removal check: the open protocol's own port, removed, is closed and searched for again.
    void CheckRemoval(WPARAM event, const TDevBroadcastPort &notice);
    // The notice an LParam of this module stands for, handed over; null for any other value.
    std::unique_ptr<TDevBroadcastPort> TakeNotice(LPARAM lParam);

    std::deque<std::unique_ptr<TDevBroadcastPort>> fNotices;
    std::unique_ptr<TPortWatch> fWatch;
};
