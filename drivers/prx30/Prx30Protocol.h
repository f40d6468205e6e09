// The protocol of the PRX-30 proximity reader. The reader takes no commands: each time a card
// comes into its field it sends one binary frame, STX, a payload of at least eight bytes, ETX.
// Payload byte 1 is the card type (1 or 2), bytes 2 to 6 the card identifier, byte 7 the XOR of
// bytes 0 to 6; later bytes are ignored. Since the payload is binary, the first ETX after eight
// payload bytes ends a frame. The protocol checks each frame, turns the identifier into the number
// forms the track code selects and posts the result to its owner window.
//
// The port tells the protocol when it is removed from the system; the protocol then searches for
// a USB-serial adapter on every tick until one opens.
#pragma once
#include "drivers/SerialProtocol.h"
#include "platform/BadgeDefs.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The number forms of a card identifier (payload bytes 2 to 6).
struct TRDX530Forms {
    std::string Hex;        // the five bytes as ten upper-case hexadecimal digits
    std::string SiteNumber; // byte 2 as three decimal digits, then bytes 3 to 6 (byte 3 least
                            // significant) as ten: 13 digits
    std::string Decimal;    // the ten hexadecimal digits read as one number, without padding
};

// The forms of the five identifier bytes at id.
TRDX530Forms RDX530Forms(const uint8_t *id);

// The card data for a track code: 1 hexadecimal, 2 site-and-number, 3 decimal, 4 to 7 the pairs
// and the three joined by TrackSeparator in that order (4: 1+2, 5: 2+3, 6: 1+3, 7: all). False
// for any other code.
bool SelectRDX530Forms(const TRDX530Forms &forms, int32_t track, std::string &out);

// A payload the reader sends for a card: at least eight bytes, byte 1 is 1 or 2, byte 7 the XOR of
// bytes 0 to 6.
bool RDX530PayloadValid(const uint8_t *payload, size_t len);

class TPrx30Protocol : public TSerialProtocol {
public:
    static constexpr int32_t kMinPayload = 8;
    static constexpr int32_t kMaxPayload = 512;

    // Reports to the window aHandle; track code 3. Talks through port (port number 0), which it
    // owns and whose removals from the system it watches.
    TPrx30Protocol(int32_t aID, HWND aHandle, std::unique_ptr<TSerialPort> port);
    ~TPrx30Protocol() override;

    // True opens the port (after ResetState). A port that does not open leaves the protocol
    // enabled in state sdTimeout and posts WMP_TIMEOUT; an error of the port is raised all the
    // same. The timer then retries. False closes the port.
    void SetEnabled(bool Value) override;
    // Every tick while enabled: in time-out, searches for an adapter while the port number is 0
    // (a Prolific one first) and reopens the port; a closed port means time-out; an open one
    // means the device is there (WMP_RESTORE once).
    void TimerProc() override;
    // Forgets the frame being received and the last card; device state sdStart.
    void ResetState();
    // Sends nothing: the reader has no commands.
    void Inizializza() {}
    // Takes received bytes: each good frame posts WMP_BADGEREAD (ID, 2); a frame that fails its
    // checks posts WMP_DEVERROR (54, 24); any frame first reports the device answering.
    //
    // A frame cut off (by a reset of the device, noise, a port removed) is followed by a whole
    // frame that would otherwise become the tail of the broken one's payload: every STX among
    // the bytes of a frame begins a candidate, and of the candidates that end at an ETX the latest
    // one that is valid is the frame, unless its STX is among the first two payload bytes of a
    // valid frame (the type byte of a type-2 card is an STX): that frame is read from its own STX. Such a broken frame posts WMP_DEVERROR once. When no
    // candidate is valid, the bytes from the first STX that still lacks its eight payload bytes
    // stay as the frame being received; their failure later is not reported again. A frame
    // longer than 512 payload bytes is dropped silently, keeping what follows its next STX.
    void ReceiveBytes(const uint8_t *Buffer, int32_t count);

    // The port was removed from the system: closes it, forgets its number (so that the timer
    // searches for an adapter), resets the state and posts WMP_TIMEOUT, unless a time-out was
    // posted already since the device last answered (a port the search found again, on a map entry
    // left behind for a moment, and lost again); stays enabled.
    void PortRemoved();

    // The track code selects the number forms; a code outside 1 to 7 leaves the card data of the
    // previous frame.
    std::string LastTessera() const { return fTessera; }

private:
    void PortBytes(const uint8_t *bytes, int32_t count) override { ReceiveBytes(bytes, count); }
    void ReceiveByte(uint8_t b);
    // The ETX at CountRx ended a frame of at least eight payload bytes.
    void EndFrame();
    // Keeps count bytes from BufferRx[start] as the frame being received, those from index
    // freshFrom on (of the kept bytes) not yet covered by a report.
    void KeepFrom(int32_t start, int32_t count, int32_t freshFrom);
    // The first STX at or after index from, below index to; -1 when none.
    int32_t NextStx(int32_t from, int32_t to) const;

    int32_t CountRx = 0;
    // STX at index 0, at most kMaxPayload payload bytes, ETX.
    uint8_t BufferRx[kMaxPayload + 2] = {};
    // Bytes of BufferRx below this index are left from a frame already reported or dropped: a
    // candidate beginning there is not reported again.
    int32_t FreshFrom = 0;
    std::string fTessera;
};
