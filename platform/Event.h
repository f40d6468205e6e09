// Waitable event objects, manual- or auto-reset, that can also be waited on with poll() beside
// file descriptors: Fd() is readable while the event is signalled.
#pragma once

namespace tb {

class TEvent {
public:
    explicit TEvent(bool manualReset, bool initialState = false);
    ~TEvent();
    TEvent(const TEvent &) = delete;
    TEvent &operator=(const TEvent &) = delete;

    void SetEvent();
    void ResetEvent();
    bool IsSignalled() const;
    // Waits until signalled or timeoutMs elapse (-1: no limit). An auto-reset event is consumed
    // by the waiter that sees it. True when signalled.
    bool WaitFor(int timeoutMs);
    // For poll(): readable while signalled. An auto-reset event is not consumed by poll; call
    // WaitFor(0) afterwards to take it.
    int Fd() const { return fd_; }

private:
    bool TryConsume();
    int fd_;
    bool manualReset_;
};

} // namespace tb
