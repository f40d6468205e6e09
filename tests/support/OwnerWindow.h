// Test helper: the owner window of a protocol under test. It records the reader messages the
// protocol posts, each read with its result in place of the object it carries (and its card data
// in cards), and frees the error reports (WMP_PROTERROR) of its channel or port.
#pragma once
#include "framework/BadgeRead.h"
#include "platform/BadgeDefs.h"
#include "platform/Windows.h"
#include "support/Pump.h"
#include "transport/Channel.h"

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tbtest {

// A reader message as posted to the owner window.
struct Posted {
    UINT msg;
    WPARAM w;
    LPARAM l;
    bool operator==(const Posted &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Posted &p)
{
    return os << "{" << p.msg << ", " << p.w << ", " << p.l << "}";
}

// For a window that records what is posted to it: a WMP_BADGEREAD's result in place of the read
// it carries (taken and freed), its card data appended to cards when the read is good; any other
// message's LParam unchanged.
inline LPARAM RecordRead(UINT m, LPARAM l, std::vector<std::string> &cards)
{
    if (m != WMP_BADGEREAD)
        return l;
    const auto read = TakeBadgeRead(l);
    if (read->Result == BADGEREAD_OK)
        cards.push_back(read->Tessera);
    return read->Result;
}

// Frees what a reader message still queued for a released window carries.
inline void FreeCarried(const MSG &m)
{
    if (m.message == WMP_PROTERROR)
        delete reinterpret_cast<TStdMessage *>(m.lParam);
    else if (m.message == WMP_BADGEREAD)
        TakeBadgeRead(m.lParam).reset();
}

class OwnerWindow {
public:
    OwnerWindow()
        : hwnd(tb::AllocateWindow([this](HWND, UINT m, WPARAM w, LPARAM l) {
              if (m == WMP_PROTERROR)
                  delete reinterpret_cast<TStdMessage *>(l);
              else
                  got.push_back({m, w, RecordRead(m, l, cards)});
              return LRESULT(0);
          }))
    {
    }
    ~OwnerWindow()
    {
        tb::DeallocateWindow(hwnd, FreeCarried);
    }
    OwnerWindow(const OwnerWindow &) = delete;
    OwnerWindow &operator=(const OwnerWindow &) = delete;

    // Everything posted so far, taken out.
    std::vector<Posted> Take()
    {
        DispatchWaiting();
        return std::exchange(got, {});
    }

    // The card data of the good reads posted so far, taken out.
    std::vector<std::string> TakeCards()
    {
        DispatchWaiting();
        return std::exchange(cards, {});
    }

    HWND hwnd;
    std::vector<Posted> got;
    std::vector<std::string> cards;
};

} // namespace tbtest
