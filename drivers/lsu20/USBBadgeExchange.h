// The exchange with an LSU-20 reader and the decoding of its answers, without I/O: fed with timer
// ticks and input reports, it keeps the exchange state and tells its caller which poll requests to
// send and which reader messages to post, in order. Time is the tick count of the calls to Tick.
//
// The reader answers each poll request with one input report: a sequence number 1 to 4 and the
// next 7 bytes of a 28-byte status block. Block byte 0 holds the card presence in bits 0-1 (0 no
// card, 1 partly inserted, 2 inserted), byte 1 the character count, byte 2 the start sentinel and
// bytes 3 to 27 the track-2 characters: value in bits 0-3, odd parity over five bits in bit 4, end
// sentinel 15 followed by a longitudinal check character.
#pragma once
#include "framework/DeviceState.h"
#include "platform/BadgeDefs.h"
#include "tbplatform.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// How the characters of a status block decode.
enum class TUSBTrackOutcome {
    Accepted,      // text holds the characters before the end sentinel (or all n of them)
    CheckFailure,  // the check character after the end sentinel is wrong; text before the sentinel
    ParityFailure, // a character has a wrong parity bit; text holds the characters before it
};

struct TUSBTrackDecode {
    TUSBTrackOutcome Outcome = TUSBTrackOutcome::Accepted;
    std::string Text; // '0' + value per character, unconverted
};

// Card status for the presence bits of block byte 0: 1 no card, 3 partly inserted, 2 inserted; 0
// for bits 3, which the reader does not define.
uint8_t USBBadgeCardStatus(uint8_t presenceByte);
// The parity bit (0x10) a character of value v (0 to 15) carries: set when v has an even number
// of one bits.
uint8_t USBBadgeParity(uint8_t v);
// Decodes count characters (at most 26) of a 28-byte block, starting at byte 3; positions past the
// block read as 0.
TUSBTrackDecode DecodeUSBBadgeTrack(const uint8_t *block, int count);
// The reported form of decoded text: every character above '9' raised by 7, so that values 10 to
// 14 read "A" to "E".
std::string HexDigitsText(const std::string &text);

class TUSBBadgeExchange {
public:
    static constexpr int kBlockSize = 28;
    static constexpr int kPartSize = 7;
    static constexpr int kParts = 4;
    static constexpr int kMaxCount = 26;
    // Ticks spent waiting for a block before the reader counts as silent.
    static constexpr int kTimeoutTicks = 8;

    struct Post {
        UINT Msg;
        WPARAM WParam;
        LPARAM LParam;      // for WMP_BADGEREAD the result (BADGEREAD_OK, BADGEREAD_FAILED)
        std::string Card{}; // for WMP_BADGEREAD with BADGEREAD_OK the card text
        bool operator==(const Post &) const = default;
    };
    // What a step asks for: Polls poll requests to send, then Posts to post, in order.
    struct Actions {
        int Polls = 0;
        std::vector<Post> Posts;
    };

    // Enable and disable: no request outstanding, card status 0, no card text, no partial block.
    void Reset();
    // One timer tick while a device is held: starts a request when none is outstanding, repeats it
    // every second tick, and after kTimeoutTicks ends the wait (posting WMP_TIMEOUT once until
    // the state is set again).
    void Tick(Actions &out);
    // One input report of the held device (data without the report id; size > 0). inTimer: the
    // timer procedure is running, which then sends the next request itself.
    void Report(const uint8_t *data, size_t size, bool inTimer, Actions &out);

    TStatiDispo Stato() const { return fStato.Get(); }
    // The device state, whose transitions give the notices to post.
    TDeviceState &Device() { return fStato; }
    void SetStato(TStatiDispo value) { fStato.Set(value); }
    TStatoColloquio StatoCom() const { return StatoCom_; }
    int32_t Retrys() const { return Retrys_; }
    uint8_t StatoTessera() const { return fStatoTessera; }
    // The last card text reported (success or failure).
    const std::string &LastTessera() const { return fLastTessera; }
    size_t PartialBlockSize() const { return fBuffer.size(); }

private:
    void ParseStatusBlock(Actions &out);

    TDeviceState fStato;
    TStatoColloquio StatoCom_ = scNoData;
    int32_t Retrys_ = 0;
    std::string fBuffer;
    uint8_t fStatoTessera = 0;
    std::string fLastTessera;
    // A failed read was reported during this insertion: a failure whose decoded prefix is empty
    // leaves fLastTessera empty, and is then reported once, not with every block.
    bool fFailureReported = false;
};
