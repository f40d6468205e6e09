// Waitable event objects, manual- or auto-reset, that can also be waited on beside the system's
// other waitable objects: on Linux Fd() is readable with poll() while the event is signalled, on
// Windows Handle() is an event object.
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
    // Waits without limit until first or second is signalled and answers which (0 or 1, first
    // when both are), having taken an auto-reset event that it answers; the other is left alone.
    static int WaitForEither(TEvent &first, TEvent &second);
#if defined(_WIN32)
    // For WaitForMultipleObjects beside other handles: signalled while the event is (a wait that
    // sees an auto-reset event signalled takes it).
    void *Handle() const { return handle_; }

private:
    void *handle_;
#else
    // For poll(): readable while signalled. An auto-reset event is not consumed by poll; call
    // WaitFor(0) afterwards to take it.
    int Fd() const { return fd_; }

private:
    bool TryConsume();
    int fd_;
#endif
    bool manualReset_;
};

} // namespace tb
