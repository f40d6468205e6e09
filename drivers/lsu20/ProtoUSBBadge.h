// The protocol of the LSU-20 USB HID badge reader (track 2, low coercivity, reads only). It finds
// the reader among the HID devices by its product string, reserves it in the table shared by every
// process of the user, polls it on every timer tick with a 3-byte output report, assembles the
// status block from the input reports, decodes card status and track 2, and posts the results to
// its reader's window as reader messages:
//
//   WMP_RESTORE      the reader was taken (at enable, or when it comes back)
//   WMP_PROTERROR    no reader was taken because something stood in the way: the shared table
//                    refused or locked, the device directory refused, a reader that could not be
//                    opened (the text says which); just before the WMP_TIMEOUT
//   WMP_TIMEOUT      no reader to take, or no complete answer within 8 ticks
//   WMP_BADGESTATUS  LParam the new card status: 1 no card, 2 inserted, 3 partly inserted
//   WMP_BADINSERT    a card inserted without characters (with its status change)
//   WMP_BADGEREAD    a TBadgeRead: read (with its text) or read failed; once per insertion and
//                    distinct result
//
// It is the reader's TBadgeProtocol: a thin reader makes it with its window, SetEnabled(true) at
// activation, TimerProc on every tick of a kTimerIntervalMs timer, StatoLettore for its Status,
// StatoTessera for its card status, ForceGetDevices when the system's devices changed, and frees
// it (which disables it) at deactivation. Everything but the input reports runs on the thread
// that owns the window; the reports arrive on the device's read thread, so the fields both touch
// are guarded and each message is posted after the field it announces is written.
#pragma once
#include "drivers/lsu20/GlobalHidController.h"
#include "drivers/lsu20/SharedDeviceTable.h"
#include "drivers/lsu20/USBBadgeExchange.h"
#include "framework/BadgeProtocol.h"
#include "platform/BadgeDefs.h"
#include "tbplatform.h"

#include <cstdint>
#include <mutex>
#include <string>

class TProtoUSBBadge : public TCustomHidNotifyObject, public TBadgeProtocol {
public:
    // The product string of the reader (the USB device reports this name).
    static constexpr const char *kProductName = "Tolva LSU-10 USB Badge Reader";
    // The reader's timer interval.
    static constexpr uint32_t kTimerIntervalMs = 200;
    // The only track the reader reads, and the text for any other.
    static constexpr int32_t kTrack = 2;
    static constexpr const char *kInvalidTrackText = "Invalid track value: only track 2 is enabled";
    static bool TrackSupported(int32_t track) { return track == kTrack; }
    static bool CoercitivitySupported(TCoercitivity coer) { return coer == loco; }

    // Posts to wnd; state sdStart; opens (or creates) the shared device table.
    explicit TProtoUSBBadge(HWND wnd);
    // The same with another table name (tests).
    TProtoUSBBadge(HWND wnd, const std::string &tableName);
    // Disables (releasing the reader and its reservation, stopping notification), then closes the
    // table.
    ~TProtoUSBBadge() override;

    bool Enabled() const override;
    // true: takes the reader if one is free and posts WMP_RESTORE, or posts WMP_TIMEOUT and takes it
    // when a device change brings one (nothing happens while enabled with a reader held).
    // false: releases the reader.
    void SetEnabled(bool value) override;
    // One polling step; call it on every timer tick.
    void TimerProc() override;
    // Rescans the system's HID devices; a change re-runs the enable sequence.
    void ForceGetDevices();

    // sdStart, sdAttivo (a reader is held), sdTimeout (none, or it stopped answering).
    TStatiDispo StatoLettore() const override;
    // The last card text reported by WMP_BADGEREAD (a copy: the read thread may replace it).
    std::string LastTessera() const;
    // 0 not known yet, 1 no card, 2 card inserted, 3 card partly inserted.
    uint8_t StatoTessera() const;
    // The reader reports no version of its own.
    std::string Version() const { return "1.0"; }
    // Monitor mode: the reader is taken without a reservation and never polled; only answers to
    // another owner's requests are read. Off unless set.
    bool IsMonitor() const;
    void SetIsMonitor(bool value);
    // Whether a reader is held, and its instance id (0 when none).
    bool HoldsDevice() const;
    uint32_t HeldDeviceID() const;
    const TSharedDeviceTable &DeviceTable() const { return FMappingHandle; }

    void HidEnumerated(THidDevice *device, int index) override;
    void HidArrived(THidDevice *device) override;
    void HidDevicesChanged() override;
    void HidDataReceived(THidDevice *device, uint8_t reportId, const uint8_t *data, uint16_t size) override;

private:
    void OpenDeviceTable();
    bool ReserveDevice(uint32_t id, bool reserve);
    bool IsReaderDevice(THidDevice *device);
    // Keeps the first problem an enable sequence meets (empty text: none).
    void NoteProblem(const std::string &text);
    bool ReleaseHidDevice();
    void Enable();
    void Disable();
    // With fLock held: sends the requests and posts the messages of a step.
    void Perform(const TUSBBadgeExchange::Actions &actions);
    void SendPollRequest();

    // Guards every field below that the read thread touches: fExchange, fActive, MyHid, fisMonitor,
    // inTimer. Never held while calling the controller (a check-in waits for the read thread).
    mutable std::mutex fLock;
    bool inTimer = false;
    const HWND fWnd;
    // StatoCom, Retrys, fBuffer, fStato, fStatoTessera, fLastTessera.
    TUSBBadgeExchange fExchange;
    bool fActive = false;
    THidDevice *MyHid = nullptr;
    bool fReserved = false; // MyHid was taken with a reservation
    bool fisMonitor = false;
    TSharedDeviceTable FMappingHandle;
    // The enable sequence's first problem, and whether the table failed it (not open, its lock
    // not had); on the window's thread only.
    std::string fProblem;
    bool fTableFailed = false;
};
