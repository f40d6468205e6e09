// The LSU-20 USB HID reader as a badge reader: track 2, low coercivity, reads only. Its protocol
// finds the reader among the HID devices, reserves it and polls it on the 200 ms timer. The COM
// setting is kept but not used.
#pragma once
#include "drivers/lsu20/ProtoUSBBadge.h"
#include "framework/CustomBadgeReader.h"

class TUSBBadgeReader : public TCustomBadgeReader {
public:
    // Inactive, track 2, timer period 200 ms.
    explicit TUSBBadgeReader(tb::TComponent *owner);

    const TBadgeReaderClass *ClassType() const override { return BadgeReaderClassOf<TUSBBadgeReader>(); }
    static bool TrackSupported(int32_t trackcode) { return TProtoUSBBadge::TrackSupported(trackcode); }
    static bool CoercitivitySupported(TCoercitivity coer) { return TProtoUSBBadge::CoercitivitySupported(coer); }
    static std::unique_ptr<TBadgeProtocol> MakeProtocol(HWND owner);
    static constexpr const char *TrackError = TProtoUSBBadge::kInvalidTrackText;

    // The protocol while active, or null.
    TProtoUSBBadge *Protocol() const { return static_cast<TProtoUSBBadge *>(ProtB.get()); }

protected:
    // A change of the system's device tree (WM_DEVICECHANGE, DBT_DEVNODES_CHANGED) makes the
    // protocol look at the HID devices again.
    void MessageHandler(TMessage &msg, bool &handled) override;
};
