// Descriptor watches.
//
// TFdWatch: a file descriptor that becomes ready wakes a window's thread, and the work it announces
// runs on that thread, inside the host's message loop. The descriptor joins the thread's own wait
// (GetMessage, or the descriptor MsgQueueFd gives a host that polls): no other thread is woken on
// the way, and nothing polls. When the descriptor is ready the thread queues the watch's message to
// its window itself, WParam the watch's Id() and LParam the epoll event bits (EPOLLIN, EPOLLOUT,
// EPOLLHUP, EPOLLERR).
//   - One-shot watches (the default) then sleep until the handler has consumed what it wanted and
//     calls Rearm(). A descriptor still ready at Rearm is reported again at once, so a handler may
//     read in pieces; the window's queue never holds more than one message per watch.
//   - Edge watches report each new readiness (new input arriving) without a rearm; bits that come
//     while the watch's message still waits join that message. Input a handler leaves unread is
//     not reported again until more arrives.
//
// Stop() (also run by the destructor) takes the descriptor out of the wait; once it returns, no
// further message is queued for the watch. One queued before may still wait in the window's
// queue: the handler recognises its own watch by the id (IsMine is false for a stopped watch and
// for any other id), so one message number can serve several watches of a window. Ids are never
// reused. A watch whose window is released queues nothing more. Stop the watch before closing its
// descriptor. One descriptor can be watched once per thread.
//
//   TFdWatch watch(fd, hwnd, WM_MY_FD);          // on any thread
//   ...in the window's handler of WM_MY_FD:
//   if (watch.IsMine(wParam)) { read what fd holds; watch.Rearm(); }
//
// TLoopWatch: a descriptor of the process rather than of one thread (the shared change watch of
// directories, which many threads' windows hear of) is served by the process's one loop thread
// ("tb-loop", started with the first such watch, ended with the last), which runs the watch's
// function when the descriptor is readable.
#pragma once
#include "tbplatform.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace tb {

namespace detail {
class ThreadQueue;
}

class TFdWatch {
public:
    enum TMode { OneShot, Edge };
    // Starts watching fd for hwnd's thread; events are the epoll bits wanted (EPOLLIN by default;
    // hang-ups and errors are always reported). Raises tb::EOutOfResources when the descriptor
    // cannot be watched (an invalid descriptor, an unknown window or one whose thread has ended,
    // or no epoll set to be had).
    TFdWatch(int fd, HWND hwnd, UINT message, uint32_t events = 0x001 /* EPOLLIN */, TMode mode = OneShot);
    ~TFdWatch();
    TFdWatch(const TFdWatch &) = delete;
    TFdWatch &operator=(const TFdWatch &) = delete;

    // The WParam of this watch's messages; nonzero.
    WPARAM Id() const { return id_; }
    int Fd() const { return fd_; }
    // True when wParam names this watch and the watch has not been stopped.
    bool IsMine(WPARAM wParam) const { return wParam == id_ && !stopped_.load(); }
    // Watches again after a message (one-shot watches); false when the watch was stopped. Call it
    // from the handler once the data it wants is consumed (or from any thread).
    bool Rearm();
    // Ends the watch; no message is queued for it once it returns. Safe to call twice, from any
    // thread, window handlers included.
    void Stop();

private:
    const int fd_;
    const WPARAM id_;
    std::shared_ptr<detail::ThreadQueue> queue_;
    std::atomic<bool> stopped_{false};
};

class TLoopWatch {
public:
    // Runs onReady(epoll bits) on the process's loop thread each time fd is readable (or hung up,
    // or failed); the descriptor is watched again when onReady returns, so onReady must consume
    // what is waiting. Raises tb::EOutOfResources when the descriptor cannot be watched.
    TLoopWatch(int fd, std::function<void(uint32_t events)> onReady);
    // Stop: onReady is not running and will not run again once it returns. Never call it from
    // onReady itself.
    ~TLoopWatch();
    TLoopWatch(const TLoopWatch &) = delete;
    TLoopWatch &operator=(const TLoopWatch &) = delete;

private:
    const int fd_;
    const unsigned generation_; // the fork generation that made it (platform/Fork.h)
    uint64_t id_ = 0;
};

} // namespace tb
