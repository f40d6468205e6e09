// Assembles the DKW-46's replies from the bytes received, without I/O: bytes and the time they
// arrived in, complete replies out.
//
// A reply starts with ESC; bytes before it are ignored. The byte after the ESC says what it is:
// "0" status OK, "9" status error, "y" the answer to "e" (two bytes each), "R" the revision
// report (nine bytes in all), "s" card data (up to its FS and the status character after the
// ESC that follows it); any other byte ends the reply at once as unexpected.
//
// A reply the line leaves unfinished is not glued onto the next one: once the line has been quiet
// for kQuietGapMs the fragment is dropped (returned as Broken), whether new bytes arrive or the
// timer asks (Expire). A reply longer than the buffer is dropped the same way when its byte
// beyond index 512 arrives, and the rest of it is skipped until the line goes quiet.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TKW406Reply {
    enum TKind { StatusOk, StatusError, AnswerE, Revision, CardData, Unexpected, Broken };
    TKind kind;
    // Revision: "R" and its seven bytes; CardData: from the "s" to the status character;
    // Unexpected: the byte after the ESC; Broken: the fragment from its ESC.
    std::string bytes;

    // A broken card-data reply: the answer of the device to a read, cut off.
    bool IsCardData() const;
    bool operator==(const TKW406Reply &) const = default;
};

class TKW406ReplyReader {
public:
    // Indexes 0 (the ESC) to 512.
    static constexpr int32_t kBufferSize = 513;
    // A device sends a reply in one burst: this long without a byte ends a reply for good.
    static constexpr uint32_t kQuietGapMs = 500;

    // Takes count bytes received at nowMs (the millisecond clock); the replies they complete or
    // break, in order.
    std::vector<TKW406Reply> Feed(const uint8_t *bytes, size_t count, uint32_t nowMs);
    // The reply in progress, dropped when the line has been quiet for kQuietGapMs by nowMs.
    std::optional<TKW406Reply> Expire(uint32_t nowMs);
    // A reply has begun and is not complete.
    bool Receiving() const { return CountRx > 0; }
    // Forgets the reply in progress.
    void Reset();

private:
    TKW406Reply Drop();
    TKW406Reply Take(TKW406Reply::TKind kind, int32_t from);

    int32_t CountRx = 0; // 0: waiting for an ESC; else the index of the next byte
    uint8_t BufferRx[kBufferSize] = {};
    bool inrev = false;    // a revision report, else card data
    bool finedata = false; // the FS of a card-data reply has come
    bool skipping = false; // the rest of an over-long reply
    uint32_t LastRxTick = 0;
};
