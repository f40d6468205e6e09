// The line protocol of the LSW-71 swipe encoder.
//
// Settings go to the device as bare escape commands without an answer: density (ESC "L" / ESC
// "H"), start position (ESC "6" to ESC "9"), coercivity (ESC "y" NUL / ESC "x" NUL); ESC "0"
// resets the operation in progress. Operations go framed: STX, payload, ETX and a check byte (the
// XOR of payload and ETX); "i0" asks whether the device is there, "r<code>" arms a read of the
// tracks of a track code, track blocks ("%..?" ";..?" "+..?") arm a write. The device answers in
// the same framing: a DLE status frame, a NAK frame, or the card's track blocks (for a write, the
// data it read back). A DEL inside a frame is the device's error report.
//
// The protocol keeps a read armed at all times, so that every swiped card comes back as a data
// frame; a write takes the read's place for one exchange. The reader's 55 ms timer drives it:
// the start-up exchange, time-outs, re-arming, and the recovery of a lost port. Everything runs
// on the library's main thread.
#pragma once
#include "drivers/SerialProtocol.h"
#include "platform/BadgeDefs.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

// The card data in the blocks of a reply payload: the texts of the tracks present, in the order
// 1, 2, 3, joined by TrackSeparator. False when no block is present.
bool ParseKX4800Tracks(const std::string &payload, std::string &tessera);

class TLsw71Protocol : public TSerialProtocol {
public:
    static constexpr int32_t kTickMs = 55;
    // Payload bytes kept of a received frame; a longer frame is dropped.
    static constexpr int32_t kMaxPayload = 512;
    // Ticks after the last frame sent (or the last reset) before the next one may go.
    static constexpr int32_t kIdleTicks = 200 / kTickMs;
    // Ticks the initialisation query waits for its answer, and attempts before a time-out.
    static constexpr int32_t kInitTicks = 10;
    static constexpr int32_t kInitAttempts = 3;
    // Ticks a read (or a write without a time-out of its own) waits: about 2000 s.
    static constexpr int32_t kLongTicks = 36363;
    static constexpr uint8_t DEL = 0x7F;

    // Posts to the window aHandle and talks through port, which it owns.
    TLsw71Protocol(int32_t aID, HWND aHandle, std::unique_ptr<TSerialPort> port);
    ~TLsw71Protocol() override;

    // Wire helpers.
    // The XOR of every byte of bytes.
    static uint8_t FrameChecksum(const std::string &bytes);
    // STX, payload, ETX and the XOR of payload and ETX.
    static std::string MakeFrame(const std::string &payload);
    // The payload that writes data on the tracks of a track code: each track's data in its start
    // sentinel ("%" track 1, ";" track 2, "+" track 3) and "?". Codes 4 to 7 take the data split
    // at TrackSeparator, one part per track. Raises "Invalid tracks count" for a wrong number of
    // parts, "Tack value invalid: use 1 to 7" for another code, "Invalid card data" for control
    // characters, DEL and bytes above 127, which no track can hold (and the control characters
    // would break the framing), and "Card data too long: ..." for a track's part longer than any
    // card's track holds.
    static std::string WritePayload(const std::string &data, int32_t track);
    // "r" and the low four bits of the track code in decimal.
    static std::string ReadPayload(int32_t track);
    // ESC "L" for 0, ESC "H" for 1, nothing for any other value.
    static std::string DensityCommand(int32_t bpi);
    // ESC "6" to ESC "9" by the distance rounded to an integer, a half to the even neighbour:
    // below 18, 18 to 20, 21 to 23, 24 or more (or negative, or not a number).
    static std::string StartCommand(double mm);
    // ESC "y" NUL (low) or ESC "x" NUL (high).
    static std::string CoercivityCommand(TCoercitivity coercivity);
    // The command code of a payload by its first byte ('0', '6' or '7'); previous for others.
    static uint8_t CommandOf(const std::string &payload, uint8_t previous);

    // The receive parser, fed by the port.
    void ParseData(const uint8_t *Buffer, int32_t count);
    // Sends bytes on the port: false when it is closed; a failed send closes it (the timer then
    // recovers it).
    bool SendTrama(const std::string &Trama);
    // True: resets the state and opens the port; a port that does not open leaves the protocol
    // enabled in sdTimeout with WMP_TIMEOUT posted (the timer keeps trying), and an opening error
    // is raised all the same. False: resets the device's operation, then closes the port.
    void SetEnabled(bool Value) override;
    void TimerProc() override;
    void ResetState();

    // Sends the settings (density, start position, coercivity) and forgets the operation in
    // progress and the queue.
    void Inizializza();
    // Arms a read of the tracks of aTrack (resetting the operation in progress first). Nothing
    // while disabled, or until the device has been initialised: the read is armed once it
    // answers.
    void ReadTessera(int32_t aTrack) override;
    // Writes CodTessera on the tracks of aTrack in place of the armed read; the device answers
    // with what it read back (WMP_CMDDONE when it equals CodTessera, WMP_DEVERROR 55/20 when not).
    // Raises, sending nothing and leaving the armed read, for a payload WritePayload refuses, and
    // "Device not ready" while the device has not answered its initialisation or its port is
    // closed.
    void WriteTessera(const std::string &CodTessera, int32_t aTrack) override;
    // The settings again and ESC "0". An initialisation still to be done (or unanswered) stays to
    // be done.
    void ResetOperation();

    std::string LastTessera() const { return fTessera; }
    // The command code of the operation in progress, 0 for none.
    uint8_t PendingOperation() const { return fPendingOperation; }
    int32_t CurrentOperation() const override { return fPendingOperation; }

protected:
    // Queues the payload behind others, or frames and sends it now.
    void SendFrame(const std::string &payload);
    // Frames and sends the payload, opening the exchange.
    void SendFramed(const std::string &payload);
    // The timer's turn to talk: the initialisation, a queued payload, or a read of the working
    // track.
    void SendNextFrame();
    // Handles the frame in BufferRx[1 .. CountRx] (payload, ETX, check byte).
    void HandleFrame();
    // A frame that failed its check byte or overflowed the buffer.
    void DropFrame();
    // Ticks the exchange in progress may wait for its answer.
    int64_t WaitLimit() const;
    // A new track code, density or start distance resets the operation in progress (the settings
    // go out again, the read is armed again); a new coercivity does so whenever the protocol is
    // enabled. TimeoutWrite: seconds a write waits for its answer; 0 or less: about 2000 s.
    void SettingsChanged(const TBadgeSettings &before) override;

    TStatoColloquio StatoCom = scNoData;
    // Ticks since the last frame sent, the last reset or the last time-out.
    int32_t Ticks = 0;
    int32_t CountRx = 0;
    // Index 0 unused; the payload from 1 (at most kMaxPayload bytes), then ETX and check byte.
    uint8_t BufferRx[kMaxPayload + 3] = {};
    bool finetrama = false;
    bool overflow = false; // payload bytes were dropped from the frame being received
    std::string fTessera;
    uint8_t fPendingOperation = 0;
    std::deque<std::string> PendingTrame;
    bool inited = false;
    int32_t Tentativi = 0;
    uint8_t LastCommand = 0;
    std::string fwritedata;

private:
    void PortBytes(const uint8_t *bytes, int32_t count) override { ParseData(bytes, count); }
};
