/*
 * Implements a Windows-style event on a Linux eventfd: setting raises the counter to 1, resetting
 * and auto-reset waits read it back to 0, and waits poll the descriptor for readability. One
 * process-wide mutex serialises the check-then-write and the consuming reads.
 */
#include "platform/Event.h"
#include "platform/Exceptions.h"
#include "platform/Fork.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tb {

// The signalled state lives in the eventfd's counter (0 or 1): readable exactly while signalled.
TEvent::TEvent(bool manualReset, bool initialState)
    : fd_(::eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK)), manualReset_(manualReset)
{
    if (fd_ < 0)
        throw EOutOfResources("Unable to create event", errno);
}

TEvent::~TEvent() { ::close(fd_); }

namespace {
std::mutex &EventMutex()
{
    // One lock for every event: set/reset/consume are a few syscalls, never blocking.
    static std::mutex m;
    return m;
}
bool Signalled(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}
} // namespace

// A thread the child does not have may have held the lock: the child's starts free.
void detail::EventsAfterFork() { new (&EventMutex()) std::mutex; }

// Writes only when unsignalled, so the counter stays 0 or 1 and one read clears it.
void TEvent::SetEvent()
{
    std::lock_guard lock(EventMutex());
    if (!Signalled(fd_)) {
        uint64_t one = 1;
        (void)!::write(fd_, &one, sizeof one);
    }
}

// A read of the nonblocking eventfd sets its counter to 0; when it is already 0 the read fails and
// nothing changes.
void TEvent::ResetEvent()
{
    std::lock_guard lock(EventMutex());
    uint64_t value;
    (void)!::read(fd_, &value, sizeof value);
}

bool TEvent::IsSignalled() const { return Signalled(fd_); }

// A manual-reset event stays signalled for every waiter; an auto-reset event is claimed by the one
// read that succeeds.
bool TEvent::TryConsume()
{
    if (manualReset_)
        return Signalled(fd_);
    uint64_t value;
    std::lock_guard lock(EventMutex());
    return ::read(fd_, &value, sizeof value) == sizeof value;
}

bool TEvent::WaitFor(int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (TryConsume())
            return true;
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left < 0)
                return false;
            // The extra millisecond keeps poll from waking just before the deadline after the
            // remainder was truncated.
            wait = static_cast<int>(left) + 1;
        }
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, wait);
        if (r == 0 && timeoutMs >= 0 && Clock::now() >= deadline)
            return TryConsume();
        if (r < 0 && errno != EINTR)
            return false;
    }
}

int TEvent::WaitForEither(TEvent &first, TEvent &second)
{
    pollfd fds[2] = {{first.fd_, POLLIN, 0}, {second.fd_, POLLIN, 0}};
    for (;;) {
        fds[0].revents = fds[1].revents = 0;
        if (::poll(fds, 2, -1) < 0)
            continue; // EINTR
        // Another waiter may take the signal between poll and the consume, and then the loop polls
        // again; the first event wins when both are ready.
        if (fds[0].revents != 0 && first.WaitFor(0))
            return 0;
        if (fds[1].revents != 0 && second.WaitFor(0))
            return 1;
    }
}

} // namespace tb
