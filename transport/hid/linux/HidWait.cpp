/*
 * Blocks a reader on a device descriptor until data arrives, the device hangs up or the close
 * event fires, and picks how the controller's window learns of plugged and unplugged devices.
 * WatchHidChanges prefers a directory watch when the backend names a device directory, and
 * otherwise uses a descriptor watch on the backend's notification descriptor. A directory watch
 * converts the entries it collected into the backend's change list and passes them, with the
 * overflow flag, to the backend's DirChanges.
 */
#include "transport/hid/linux/HidWait.h"
#include "platform/DirWatch.h"
#include "platform/Exceptions.h"
#include "platform/FdWatch.h"

#include <cerrno>
#include <poll.h>
#include <sys/inotify.h>

THidConnection::TWait WaitForDescriptor(int fd, tb::TEvent &close)
{
    pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {close.Fd(), POLLIN, 0}};
    for (;;) {
        fds[0].revents = fds[1].revents = 0;
        // Waits with no timeout; a signal that interrupts poll restarts the wait, and any other
        // error is Failed.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return THidConnection::TWait::Failed;
        }
        // The close event is tested first, so a close that arrives together with data still ends
        // the wait as Closed.
        if (fds[1].revents != 0)
            return THidConnection::TWait::Closed;
        if (fds[0].revents == 0)
            continue;
        // POLLIN or POLLRDHUP alone counts as Readable; the read that follows then reports the end
        // itself.
        return (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? THidConnection::TWait::HungUp
                                                                      : THidConnection::TWait::Readable;
    }
}

namespace {

// The backend's device directory, watched through the process's shared change watch.
class TDirChangeWatch : public THidChangeWatch {
public:
    // The backend lives as long as the controller, which outlives its change watch.
    TDirChangeWatch(const THidBackend &backend, HWND window, UINT message)
        : watch_(backend.DeviceDir(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM, window,
                 message, [&backend](std::string_view name) { return backend.IsDeviceEntry(name); })
    {
    }
    bool IsMine(WPARAM wParam) const override { return watch_.IsMine(wParam); }
    void Rearm() override {}
    THidNotifications Take(THidBackend &backend) override
    {
        bool overflowed = false;
        std::vector<THidBackend::TDirChange> changes;
        for (auto &c : watch_.Take(overflowed))
            changes.push_back({std::move(c.Name), c.Mask});
        return backend.DirChanges(changes, overflowed);
    }

private:
    tb::TDirWatch watch_;
};

// The backend's notification descriptor, watched with a descriptor watch.
class TFdChangeWatch : public THidChangeWatch {
public:
    TFdChangeWatch(int fd, HWND window, UINT message) : watch_(fd, window, message) {}
    bool IsMine(WPARAM wParam) const override { return watch_.IsMine(wParam); }
    void Rearm() override { watch_.Rearm(); }

private:
    tb::TFdWatch watch_;
};

} // namespace

std::unique_ptr<THidChangeWatch> WatchHidChanges(THidBackend &backend, HWND window, UINT message)
{
    if (!backend.DeviceDir().empty())
        return std::make_unique<TDirChangeWatch>(backend, window, message);
    // With no notification descriptor, a recorded error is thrown, while no error at all means
    // there is nothing to watch and no watch is made.
    if (backend.NotifyFd() < 0) {
        if (!backend.NotifyError().empty())
            throw tb::EOutOfResources(backend.NotifyError(), backend.NotifyErrno());
        return nullptr;
    }
    return std::make_unique<TFdChangeWatch>(backend.NotifyFd(), window, message);
}
