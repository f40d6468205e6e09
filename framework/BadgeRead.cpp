/*
 * Passes each read's result to the reader window as a heap object owned by whoever holds the
 * posted message.
 */
#include "framework/BadgeRead.h"

bool PostBadgeRead(HWND wnd, WPARAM id, LPARAM result, std::string tessera)
{
    auto read = std::make_unique<TBadgeRead>();
    read->Result = result;
    read->Tessera = std::move(tessera);
    // Until the post succeeds the unique_ptr still owns the object, so a failed post frees it on
    // return.
    if (!PostMessageW(wnd, WMP_BADGEREAD, id, reinterpret_cast<LPARAM>(read.get())))
        return false;
    read.release(); // the receiver's from here on
    return true;
}

std::unique_ptr<TBadgeRead> TakeBadgeRead(LPARAM lParam)
{
    return std::unique_ptr<TBadgeRead>(reinterpret_cast<TBadgeRead *>(lParam));
}
