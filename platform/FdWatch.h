// Descriptor watches: a file descriptor that becomes readable wakes a window's thread with a posted
// message, so that the work it announces runs on that thread, inside the host's message loop.
//
// One background thread per process ("tb-fdwatch", started with the first watch, ended with the
// last) sleeps in
// epoll_wait on every watched descriptor; nothing polls. When a descriptor becomes readable (or
// hung up, or failed), its watch posts its message once to its window, WParam the watch's Id() and
// LParam the epoll event bits (EPOLLIN, EPOLLHUP, EPOLLERR), and then sleeps (EPOLLONESHOT) until
// the handler has consumed what it wanted and calls Rearm(). A descriptor still readable at Rearm
// posts again at once, so a handler may read in pieces; the window's queue never holds more than
// one message per watch.
//
// Stop() (also run by the destructor) takes the descriptor out of the set; once it returns, no
// further post is made for the watch. A post made just before may still wait in the window's
// queue: the handler recognises its own watch by the id (IsMine is false for a stopped watch and
// for any other id), so one message number can serve several watches of a window. Ids are never
// reused. Posting to a window that has been released fails harmlessly (windows are checked
// handles), and the watch then stays asleep until rearmed or stopped. Stop the watch before closing
// its descriptor.
//
//   TFdWatch watch(fd, hwnd, WM_MY_FD);          // on any thread
//   ...in the window's handler of WM_MY_FD:
//   if (watch.IsMine(wParam)) { read what fd holds; watch.Rearm(); }
//
// Users: the HID layer's udev monitor and inotify descriptors; any notice a window must wake on
// (a serial port unplugged, a changed port map file) uses the same mechanism.
#pragma once
#include "tbplatform.h"

#include <atomic>

namespace tb {

class TFdWatch {
public:
    // Starts watching fd for hwnd; raises tb::EOutOfResources when the descriptor cannot be
    // watched (an invalid descriptor, or no thread or epoll set to be had).
    TFdWatch(int fd, HWND hwnd, UINT message);
    ~TFdWatch();
    TFdWatch(const TFdWatch &) = delete;
    TFdWatch &operator=(const TFdWatch &) = delete;

    // The WParam of this watch's messages; nonzero.
    WPARAM Id() const { return id_; }
    int Fd() const { return fd_; }
    // True when wParam names this watch and the watch has not been stopped.
    bool IsMine(WPARAM wParam) const { return wParam == id_ && !stopped_.load(); }
    // Watches again after a post; false when the watch was stopped. Call it from the handler once
    // the data it wants is consumed (or from any thread).
    bool Rearm();
    // Ends the watch; no post is made once it returns. Safe to call twice, from any thread, window
    // handlers included (the watch thread never waits for a window).
    void Stop();

private:
    const int fd_;
    const WPARAM id_;
    std::atomic<bool> stopped_{false};
};

} // namespace tb
