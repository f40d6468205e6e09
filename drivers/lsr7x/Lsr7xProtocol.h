// The protocol of the LSR-7x swipe readers. The reader takes no commands: after each swipe it
// sends the tracks it read as ASCII text ("%" track 1, ";" track 2, "+" or a second ";" track 3,
// each ended by "?"), framed by STX ... ETX or closed by a CR. The protocol assembles the frame,
// keeps the text of the selected track or tracks and posts the read result to its owner window.
#pragma once
#include "drivers/protocol.h"
#include "platform/BadgeDefs.h"

#include <cstdint>
#include <memory>
#include <string>

// The texts of the three tracks of one swipe.
struct TLSR7xTracks {
    std::string T1, T2, T3;
};

// Splits the text of a frame into its tracks. Sentinels and end sentinels are not part of the
// texts; bytes between an end sentinel and the next start sentinel (a check character, say) are
// skipped; a ";" right after track 2 starts track 3. Never fails.
TLSR7xTracks ParseLSR7xTracks(const uint8_t *text, size_t len);

// The card data for a track code (1 to 7): one track, or several joined by TrackSeparator in the
// order 1, 2, 3. False for any other code.
bool SelectLSR7xTracks(const TLSR7xTracks &tracks, int32_t track, std::string &out);

class TLsr7xProtocol : public TProtocol {
public:
    // Longest frame text kept; the rest of a longer frame is dropped.
    static constexpr int32_t kMaxFrame = 512;
    // A frame that has received nothing for this long is a broken transmission: it is dropped
    // when the next bytes arrive, so that they start afresh.
    static constexpr uint32_t kStaleFrameMs = 500;

    // Talks through aChannel, which it owns, and posts everything to the window aHandle.
    TLsr7xProtocol(int32_t aID, HWND aHandle, std::unique_ptr<TFisicVector> aChannel);
    ~TLsr7xProtocol() override;

    void ParseData(const uint8_t *Buffer, int32_t count) override;
    // ParseData for a chunk received at tick nowMs (GetTickCount's clock).
    void ParseDataAt(const uint8_t *Buffer, int32_t count, uint32_t nowMs);
    // Enabling when the port cannot be opened still enables the protocol, in state sdTimeout,
    // and posts WMP_TIMEOUT; the opening error is raised all the same. The timer then retries.
    void SetEnabled(bool Value) override;
    // Every tick: reopens a lost port (the channel finds a USB adapter when no port is named) and
    // reports the device answering again.
    void TimerProc() override;
    // A receive-only reader whose port is open and whose device answers has nothing to do on its
    // ticks: its port tells of bytes, of line errors and of going away by itself.
    bool IdleBetweenTicks() const override;
    void ResetState() override;
    // Sends nothing: the reader has no commands.
    void Inizializza();

    std::string ComPort() const;
    void SetComPort(const std::string &value) override;
    // The working track selects the tracks of a swipe; codes other than 1 to 7 leave the card data
    // of the previous swipe.
    std::string LastTessera() const { return fTessera; }

protected:
    // Processes the frame in BufferRx[0 .. CountRx - 1] (start marker at 0).
    virtual void ProcessFrame();

    int32_t CountRx = 0;
    // Start marker, kMaxFrame bytes of text and the end marker.
    uint8_t BufferRx[kMaxFrame + 2] = {};
    std::string fTessera;
    bool inited = false;
    uint32_t LastRxTick = 0; // when the last chunk arrived
    // Of the frame being received: a track is open (its sentinel came, its "?" not yet); bytes
    // received since the "?" that closed the last one (CRs not counted), -1 inside a track or
    // before the first.
    bool InTrack = false;
    int32_t SinceTrackEnd = -1;

private:
    // A CR now ends the swipe: it follows a track's closing "?" directly or after one check
    // character.
    bool EndsSwipe() const;
};
