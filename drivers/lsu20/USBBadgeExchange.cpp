/*
 * Turns the reader's input reports into card status and read results, and paces the poll requests.
 * Report appends each 7-byte part to fBuffer in sequence order, and the fourth part hands the full
 * block to ParseStatusBlock, which compares it with the kept card status and text to decide what
 * to post. Tick counts timer ticks between a request and its block to repeat or time it out. Both
 * only append to the caller's Actions.
 */
#include "drivers/lsu20/USBBadgeExchange.h"
#include "platform/BadgeDefs.h"

#include <algorithm>

namespace {

constexpr uint8_t kStartSentinel = 11;
constexpr uint8_t kEndSentinel = 15;
constexpr uint8_t kParityBit = 0x10;

uint8_t BlockByte(const uint8_t *block, int index)
{
    // Positions past the block read 0, so a count of 26 plus its check character never reads
    // outside it: i = 26 asks for byte 29.
    return index < TUSBBadgeExchange::kBlockSize ? block[index] : 0x00;
}

} // namespace

uint8_t USBBadgeCardStatus(uint8_t presenceByte)
{
    // For example, 0x06 keeps bits 2, which means inserted and gives status 2.
    switch (presenceByte & 0x03) {
    case 0: return 1;
    case 1: return 3;
    case 2: return 2;
    default: return 0;
    }
}

uint8_t USBBadgeParity(uint8_t v)
{
    int ones = 0;
    // Each turn clears the lowest one bit; v = 5 has two ones, so the bit is set and the five bits
    // together hold an odd count.
    for (uint8_t b = v & 0x0F; b != 0; b &= static_cast<uint8_t>(b - 1))
        ++ones;
    return ones % 2 == 0 ? kParityBit : 0;
}

TUSBTrackDecode DecodeUSBBadgeTrack(const uint8_t *block, int count)
{
    TUSBTrackDecode result;
    const int n = std::clamp(count, 0, TUSBBadgeExchange::kMaxCount);
    // The check starts from the start sentinel and XORs every value; for text "1", lrc = 10, k =
    // 10 ^ 15 = 5, expected byte 0x15.
    uint8_t lrc = kStartSentinel;
    for (int i = 1; i <= n; ++i) {
        const uint8_t c = BlockByte(block, i + 2);
        const uint8_t v = c & 0x0F;
        if (v == kEndSentinel) {
            // When the sentinel is the last counted character, no check byte follows and the text
            // is accepted unchecked.
            if (i < n) {
                const uint8_t k = lrc ^ kEndSentinel;
                if (BlockByte(block, i + 3) != (k | USBBadgeParity(k)))
                    result.Outcome = TUSBTrackOutcome::CheckFailure;
            }
            return result;
        }
        if ((c & kParityBit) != USBBadgeParity(v)) {
            result.Outcome = TUSBTrackOutcome::ParityFailure;
            return result;
        }
        result.Text.push_back(static_cast<char>('0' + v));
        lrc ^= v;
    }
    return result; // no end sentinel within the count
}

std::string HexDigitsText(const std::string &text)
{
    std::string out = text;
    for (auto &ch : out)
        if (ch > '9')
            ch = static_cast<char>(ch + 7);
    return out;
}

void TUSBBadgeExchange::Reset()
{
    StatoCom_ = scNoData;
    fStatoTessera = 0;
    fLastTessera.clear();
    fFailureReported = false;
    fBuffer.clear();
}

void TUSBBadgeExchange::Tick(Actions &out)
{
    if (StatoCom_ == scNoData) {
        Retrys_ = 0;
        ++out.Polls;
        StatoCom_ = scAttesa;
        return;
    }
    ++Retrys_;
    // After the first poll, ticks 2, 4 and 6 poll again and tick 8 ends the wait.
    if (Retrys_ >= kTimeoutTicks) {
        StatoCom_ = scNoData;
        if (const UINT notice = fStato.Lost())
            out.Posts.push_back({notice, 0, 0});
    } else if (Retrys_ % 2 == 0) {
        ++out.Polls;
    }
}

void TUSBBadgeExchange::Report(const uint8_t *data, size_t size, bool inTimer, Actions &out)
{
    if (size == 0)
        return;
    const int s = data[0];
    // Part s fits only when s - 1 parts are held, so a short part or a sequence number outside 1
    // to 4 restarts the block.
    if (static_cast<int>(fBuffer.size()) == (s - 1) * kPartSize) {
        fBuffer.append(reinterpret_cast<const char *>(data + 1), std::min<size_t>(size - 1, kPartSize));
        if (s == kParts) {
            ParseStatusBlock(out);
            fBuffer.clear();
        }
    } else {
        fBuffer.clear(); // out of sequence: the block starts again with a part 1
    }
    if (!inTimer && s != kParts) {
        Retrys_ = 0;
        ++out.Polls;
    }
}

void TUSBBadgeExchange::ParseStatusBlock(Actions &out)
{
    // A block shorter than 28 bytes leaves the request outstanding, so it ends in the time-out.
    if (static_cast<int>(fBuffer.size()) != kBlockSize)
        return;
    const auto *b = reinterpret_cast<const uint8_t *>(fBuffer.data());
    const uint8_t status = USBBadgeCardStatus(b[0]);
    const int n = std::min<int>(b[1], kMaxCount);
    if (status != 0) { // presence bits 3 say nothing about the card: the block changes nothing
        if (status != fStatoTessera) {
            fStatoTessera = status;
            out.Posts.push_back({WMP_BADGESTATUS, 0, status});
            if (status == 2 && n == 0)
                out.Posts.push_back({WMP_BADINSERT, 0, 0});
        }
        if (fStatoTessera != 2) {
            fLastTessera.clear();
            fFailureReported = false;
        } else if (n > 0) {
            const TUSBTrackDecode track = DecodeUSBBadgeTrack(b, n);
            switch (track.Outcome) {
            case TUSBTrackOutcome::Accepted: {
                std::string text = HexDigitsText(track.Text);
                // Rereading the same card posts nothing.
                if (!track.Text.empty() && text != fLastTessera) {
                    fLastTessera = text;
                    out.Posts.push_back({WMP_BADGEREAD, 0, BADGEREAD_OK, std::move(text)});
                }
                break;
            }
            case TUSBTrackOutcome::CheckFailure:
                if (track.Text != fLastTessera) {
                    fLastTessera = track.Text;
                    fFailureReported = true;
                    out.Posts.push_back({WMP_BADGEREAD, 0, BADGEREAD_FAILED});
                }
                break;
            case TUSBTrackOutcome::ParityFailure:
                // Once a text or failure was reported in this insertion, a parity failure posts
                // nothing.
                if (fLastTessera.empty() && !fFailureReported) {
                    fLastTessera = track.Text;
                    fFailureReported = true;
                    out.Posts.push_back({WMP_BADGEREAD, 0, BADGEREAD_FAILED});
                }
                break;
            }
        }
    }
    // The next tick then starts a fresh request with the retry count reset.
    StatoCom_ = scNoData;
}
