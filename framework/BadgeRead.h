// The result of one read as a protocol reports it: WMP_BADGEREAD carries it in LParam, so that
// every read reaches the reader with its own card data, however many reads are queued together.
#pragma once
#include "platform/BadgeDefs.h"
#include "tbplatform.h"

#include <memory>
#include <string>

// Owned by the receiving window from posting on: freed after handling, and also when the message
// is dropped undelivered.
struct TBadgeRead {
    LPARAM Result = BADGEREAD_OK; // BADGEREAD_OK, BADGEREAD_FAILED or BADGEREAD_BADCRC
    std::string Tessera;          // the card data of a good read, in the form the track selects
};

// Posts WMP_BADGEREAD (WParam id, LParam a new TBadgeRead) to wnd; may be called from any thread.
// When the post fails the object is freed at once. True when posted.
bool PostBadgeRead(HWND wnd, WPARAM id, LPARAM result, std::string tessera = {});
inline bool PostCardRead(HWND wnd, WPARAM id, std::string tessera)
{
    return PostBadgeRead(wnd, id, BADGEREAD_OK, std::move(tessera));
}

// Takes what a WMP_BADGEREAD carries (null for a message that carries nothing).
std::unique_ptr<TBadgeRead> TakeBadgeRead(LPARAM lParam);
