/*
 * Wraps a system event object as TEvent: the constructor creates it and throws when it cannot, the
 * destructor closes it, and the other members set, reset, test or wait on it.
 */
#include "platform/Event.h"
#include "platform/Exceptions.h"

#include <windows.h>

namespace tb {

TEvent::TEvent(bool manualReset, bool initialState)
    : handle_(CreateEventW(nullptr, manualReset, initialState, nullptr)), manualReset_(manualReset)
{
    if (handle_ == nullptr)
        throw EOutOfResources("Unable to create event");
}

TEvent::~TEvent() { CloseHandle(handle_); }

void TEvent::SetEvent() { ::SetEvent(handle_); }

void TEvent::ResetEvent() { ::ResetEvent(handle_); }

bool TEvent::IsSignalled() const
{
    if (WaitForSingleObject(handle_, 0) != WAIT_OBJECT_0)
        return false;
    // For an auto-reset event the successful zero wait above cleared it, so it is set again to
    // leave its state unchanged.
    if (!manualReset_)
        ::SetEvent(handle_); // looking does not take it
    return true;
}

bool TEvent::WaitFor(int timeoutMs)
{
    return WaitForSingleObject(handle_, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0;
}

int TEvent::WaitForEither(TEvent &first, TEvent &second)
{
    const HANDLE both[2] = {first.handle_, second.handle_};
    for (;;) {
        const DWORD r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
        // Returns 0 when first is signalled and 1 when second is; other results wait again.
        if (r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1)
            return static_cast<int>(r - WAIT_OBJECT_0);
    }
}

} // namespace tb
