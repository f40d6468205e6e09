// The wire format of the DKW-46 encoder, without I/O.
//
// Host to device: STX (02) and a payload, no terminator and no check byte. "a" resets the device,
// "e" asks for its answer ESC "y", "y" / "x" set low / high coercivity, "r" arms a read, and
// "w" ESC "s" block "?" FS writes the card: the block holds one field per track, ESC and the
// track number as a byte (01, 02, 03) followed by the track's data unchanged.
//
// Device to host: every reply starts with ESC. A card-data reply is ESC "s", one field per track
// read (ESC, the track number byte, the track as read from its start sentinel to its end
// sentinel "?"), then "?", FS (1C), ESC and a status character, "0" for a good read.
#pragma once
#include <cstdint>
#include <string>

// Milliseconds from since to now on a 32-bit millisecond clock; right across its wrap-around.
inline uint32_t ElapsedMs(uint32_t now, uint32_t since) { return now - since; }

// The command code of a payload, from its first byte: "r" read ('6'), "w" write ('7'), anything
// else initialisation ('0').
uint8_t KW406CommandCode(char first);

// How long the reply to the command with code op may take: a read 2 000 000 ms, a write
// timeoutWriteSeconds * 1000 ms when that is above 0 (else as a read), anything else 800 ms.
uint32_t KW406ReplyLimitMs(uint8_t op, int32_t timeoutWriteSeconds);

// The write payload for data on track code track (without its STX): "w" ESC "s", the fields, "?"
// and FS. Codes 1 to 3 write the whole data to that track; codes 4 to 7 split it at
// TrackSeparator into one part per track (4: tracks 1 and 2, 5: 2 and 3, 6: 1 and 3, 7: all
// three). Raises tb::Exception "Invalid tracks count" for a wrong number of parts, "Tack value
// invalid: use 1 to 7" for another code, "Invalid card data: ESC or FS in the data" for data that
// would break the command's framing, "Invalid card data: a control character, DEL or a byte above
// 127" for what no track holds, and "Card data too long: ..." for a track's part longer than any
// card's track holds.
std::string KW406WriteCommand(const std::string &data, int32_t track);

// The card data of a card-data reply (from its "s" to its status character) for track code
// track: one track, or several joined by TrackSeparator in the order 1, 2, 3 (empty tracks
// included); empty for a code outside 1 to 7 or a reply without its FS ESC pair. True when the
// reply holds its FS ESC pair followed by the status "0".
bool ParseKW406CardData(const std::string &reply, int32_t track, std::string &tessera);
