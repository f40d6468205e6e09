/*
 * Assembles DKW-46 replies one byte at a time in BufferRx and returns them from Feed in order.
 * Bytes before an ESC are ignored, and the byte after it either ends the reply at once or starts a
 * revision report or card data. Expire returns a fragment left on a quiet line as Broken, and Feed
 * calls it before taking new bytes. An over-long reply is also returned as Broken, and the rest of
 * it is skipped until the line goes quiet.
 */
#include "drivers/dkw46/KW406ReplyReader.h"
#include "drivers/dkw46/KW406Codec.h"
#include "platform/BadgeDefs.h"

namespace {
constexpr int32_t kRevisionLength = 9;
}

bool TKW406Reply::IsCardData() const { return bytes.size() >= 2 && bytes[1] == 's'; }

void TKW406ReplyReader::Reset()
{
    CountRx = 0;
    inrev = finedata = skipping = false;
}

TKW406Reply TKW406ReplyReader::Take(TKW406Reply::TKind kind, int32_t from)
{
    // With from 1 the ESC is left out, so a revision report of ESC, "R" and seven bytes comes back
    // as eight bytes.
    TKW406Reply r{kind, std::string(reinterpret_cast<const char *>(BufferRx) + from, CountRx - from)};
    CountRx = 0;
    inrev = finedata = false;
    return r;
}

TKW406Reply TKW406ReplyReader::Drop() { return Take(TKW406Reply::Broken, 0); }

std::optional<TKW406Reply> TKW406ReplyReader::Expire(uint32_t nowMs)
{
    if (ElapsedMs(nowMs, LastRxTick) < kQuietGapMs)
        return std::nullopt;
    skipping = false;
    if (CountRx == 0)
        return std::nullopt;
    return Drop();
}

std::vector<TKW406Reply> TKW406ReplyReader::Feed(const uint8_t *bytes, size_t count, uint32_t nowMs)
{
    std::vector<TKW406Reply> out;
    if (count == 0)
        return out;
    // The quiet gap is measured from the previous chunk before LastRxTick moves, so a stale
    // fragment is returned ahead of any reply these bytes finish.
    if (auto broken = Expire(nowMs))
        out.push_back(std::move(*broken));
    LastRxTick = nowMs;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        if (skipping)
            continue;
        if (CountRx == 0) {
            if (b == ESC) {
                BufferRx[0] = b;
                CountRx = 1;
                inrev = finedata = false;
            }
            continue;
        }
        if (CountRx == 1) {
            BufferRx[CountRx++] = b;
            switch (b) {
            case '0': out.push_back(Take(TKW406Reply::StatusOk, 1)); break;
            case '9': out.push_back(Take(TKW406Reply::StatusError, 1)); break;
            case 'y': out.push_back(Take(TKW406Reply::AnswerE, 1)); break;
            case 'R': inrev = true; break;
            case 's': break;
            default: out.push_back(Take(TKW406Reply::Unexpected, 1)); break;
            }
            continue;
        }
        if (CountRx >= kBufferSize) {
            out.push_back(Drop());
            skipping = true;
            continue;
        }
        BufferRx[CountRx++] = b;
        if (inrev) {
            if (CountRx == kRevisionLength)
                out.push_back(Take(TKW406Reply::Revision, 1));
        } else if (b == FS) {
            finedata = true;
        } else if (b != ESC && finedata) {
            out.push_back(Take(TKW406Reply::CardData, 1));
        }
    }
    return out;
}
