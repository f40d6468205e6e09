// The protocol of the DKW-46 encoder (wire format in KW406Codec.h).
//
// Run from the reader's 200 ms timer, it initialises the device ("a", a 200 ms pause, "e", the
// coercivity command, each awaiting its reply) and from then on keeps a read ("r") armed, so that
// every swiped card comes back as a card-data reply. A write resets the device and replaces the
// read for one exchange; its status reply ends it. Commands wait in a queue while a reply is
// awaited, and go out at least 300 ms apart. Time-outs are measured in milliseconds on the
// protocol's clock as unsigned 32-bit differences, so they hold across the clock's wrap-around:
// 800 ms for an initialisation command (then the device counts as lost: WMP_TIMEOUT, the port is
// reopened and the start-up begins again), TimeoutWrite seconds for a write, 2 000 000 ms for a
// read (a write or read unanswered is dropped without a message and a read is armed again).
//
// Messages to the owner window: WMP_BADGEREAD (ID, 2) for every card-data reply, followed by
// WMP_DEVERROR (pending command, 6) when its status is not "0"; WMP_CMDDONE (55, 0) for a write
// done; WMP_DEVERROR (pending command, 16) for status error; WMP_DEVERROR (pending command, 6), or
// (48, 0) with nothing pending, for an unexpected reply or a card-data reply cut off; WMP_DEVERROR
// (48, 0) for a line error; WMP_RESTORE when the device answers after a loss or for the first
// time; WMP_TIMEOUT when the port does not open or an initialisation command goes unanswered.
//
// Each protocol has its own port (its TSerialPort). A port that closes under way (a hang-up, a failed
// send) is found on the next tick and reopened on the tick after, the adapter being looked up
// (TAdapterSearch::Prolific) while the port number is 0; the device is then initialised afresh.
#pragma once
#include "drivers/SerialProtocol.h"
#include "drivers/dkw46/KW406ReplyReader.h"
#include "platform/BadgeDefs.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

class TDkw46Protocol : public TSerialProtocol {
public:
    // The millisecond clock time-outs are measured on (GetTickCount's unless a test gives one).
    using TMsClock = std::function<uint32_t()>;

    // Minimum time from one command to the next sent from the timer.
    static constexpr uint32_t kCommandGapMs = 300;
    // The device's reset ("a") takes this long; nothing is sent meanwhile.
    static constexpr uint32_t kResetPauseMs = 200;

    // Talks through port, which it owns, and posts to the window aHandle.
    TDkw46Protocol(int32_t aID, HWND aHandle, std::unique_ptr<TSerialPort> port, TMsClock clock = {});
    ~TDkw46Protocol() override;

    // Enabling resets the state and opens the port; a port that does not open (or raises) leaves
    // the protocol enabled in sdTimeout, posts WMP_TIMEOUT and passes the error on. Disabling
    // resets the device while the port is open, then closes it.
    void SetEnabled(bool Value) override;
    void TimerProc() override;
    std::string LastTessera() const { return fTessera; }

    // The command code of the operation in progress, 0 when none.
    uint8_t PendingOperation() const { return fPendingOperation; }
    int32_t CurrentOperation() const override { return fPendingOperation; }

    // Resets the device ("a") and queues "e" and the coercivity command behind the reset pause.
    void Inizializza();
    // Arms a read (the track code acts when the reply is parsed), resetting the device first when
    // an operation is pending; a write not yet sent is dropped. Nothing before the first
    // initialisation.
    void ReadTessera(int32_t track) override;
    // Queues the write of data on track code track, resetting the device first when an operation
    // is pending. Nothing before the first initialisation. Raises for data that cannot be written
    // (KW406WriteCommand), with nothing sent.
    void WriteTessera(const std::string &data, int32_t track) override;

    // The bytes the port received, on the library's main thread.
    void ReceiveBytes(const uint8_t *bytes, size_t count);

protected:
    // The track code selects the tracks a card-data reply gives; a change resets the device when
    // an operation is pending. A new coercivity is sent to the device at once (by a new
    // initialisation) when enabled. Density and start distance do not reach the device.
    void SettingsChanged(const TBadgeSettings &before) override;
    // The exchange back to its start: nothing pending or queued, sdStart, not initialised.
    void ResetState();
    void HandleReply(const TKW406Reply &reply);
    void HandleDataReply(const std::string &reply);
    // Sends bytes on an open port; a port that fails to send is closed (the timer reopens it).
    bool WriteRaw(const std::string &bytes);
    // Sends payload with STX and awaits its reply.
    void StartCommand(const std::string &payload);
    // Sends payload now when the exchange is idle, else queues it.
    void SendFrame(const std::string &payload);
    // The timer's turn to talk: initialises, or sends the next queued command, or arms a read.
    void SendNextFrame();
    bool PortOpen() const { return fPort->Open(); }

    TKW406ReplyReader fRx;
    TStatoColloquio StatoCom = scNoData;
    std::string fTessera;
    uint8_t fPendingOperation = 0;
    std::deque<std::string> PendingTrame;
    bool inited = false;
    uint8_t LastCommand = 0;
    uint32_t TickCommand = 0;  // when the last command was sent with state, or the last time-out
    bool resetPending = false; // "a" was sent: the next command waits for the reset pause
    uint32_t TickReset = 0;
    TMsClock fClock;

private:
    void PortBytes(const uint8_t *bytes, int32_t count) override { ReceiveBytes(bytes, static_cast<size_t>(count)); }
};
