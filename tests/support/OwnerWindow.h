// Test helper: the owner window of a protocol under test. It records the reader messages the
// protocol posts and frees the error reports (WMP_PROTERROR) of its channel or port.
#pragma once
#include "platform/BadgeDefs.h"
#include "platform/Windows.h"
#include "support/Pump.h"
#include "transport/TVettore.h"

#include <ostream>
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

class OwnerWindow {
public:
    OwnerWindow()
        : hwnd(tb::AllocateWindow([this](HWND, UINT m, WPARAM w, LPARAM l) {
              if (m == WMP_PROTERROR)
                  delete reinterpret_cast<TStdMessage *>(l);
              else
                  got.push_back({m, w, l});
              return LRESULT(0);
          }))
    {
    }
    ~OwnerWindow()
    {
        tb::DeallocateWindow(hwnd, [](const MSG &m) {
            if (m.message == WMP_PROTERROR)
                delete reinterpret_cast<TStdMessage *>(m.lParam);
        });
    }
    OwnerWindow(const OwnerWindow &) = delete;
    OwnerWindow &operator=(const OwnerWindow &) = delete;

    // Everything posted so far, taken out.
    std::vector<Posted> Take()
    {
        DispatchWaiting();
        return std::exchange(got, {});
    }

    HWND hwnd;
    std::vector<Posted> got;
};

} // namespace tbtest
