#include "drivers/lsu20/SharedDeviceTable.h"
#include "platform/Fork.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Byte ranges of the locks: 4 bytes per slot, and one byte past the slots for the table lock.
constexpr off_t kTableLockOffset = TSharedDeviceTable::kSize;

} // namespace

std::string TSharedDeviceTable::DefaultName() { return "/TolvaUSBBadgeReader." + std::to_string(::geteuid()); }

TSharedDeviceTable::TSharedDeviceTable(std::string name) : name_(std::move(name)) {}

bool TSharedDeviceTable::IsOpen() const { return fd_ >= 0; }

TSharedDeviceTable::~TSharedDeviceTable()
{
    if (fd_ < 0)
        return;
    ReleaseHeld();
    tb::ForgetInForkedChild(fd_);
    ::close(fd_); // drops the slot locks with the descriptor
}

bool TSharedDeviceTable::Open()
{
    if (fd_ >= 0)
        return true;
    int fd = ::shm_open(name_.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0 && errno == ENOENT) {
        fd = ::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            (void)::fchmod(fd, 0600); // whatever the umask left
        else if (errno == EEXIST)
            fd = ::shm_open(name_.c_str(), O_RDWR | O_CLOEXEC, 0); // another process was first
    }
    if (fd < 0) {
        error_ = name_ + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error_ = name_ + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0777 & ~0600) != 0) {
        char text[160];
        std::snprintf(text, sizeof text, ": refused, owner %u and mode %03o (must be %u and 0600)",
                      static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
                      static_cast<unsigned>(::geteuid()));
        error_ = name_ + text;
        ::close(fd);
        return false;
    }
    fd_ = fd;
    // A forked child closes its copy at once: the slots this object holds are the parent's.
    tb::CloseInForkedChild(fd_);
    error_.clear();
    if (st.st_size >= static_cast<off_t>(kSize))
        return true;
    // A creator may not have sized it yet; whoever takes the lock first does.
    if (!LockTable(true)) {
        tb::ForgetInForkedChild(fd_);
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    if (!EnsureSize()) {
        error_ = name_ + ": " + std::strerror(errno);
        LockTable(false);
        tb::ForgetInForkedChild(fd_);
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    LockTable(false);
    error_.clear();
    return true;
}

bool TSharedDeviceTable::EnsureSize()
{
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        return false;
    return st.st_size >= static_cast<off_t>(kSize) || ::ftruncate(fd_, static_cast<off_t>(kSize)) == 0;
}

bool TSharedDeviceTable::LockTable(bool lock)
{
    struct flock fl {};
    fl.l_type = lock ? F_WRLCK : F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kTableLockOffset;
    fl.l_len = 1;
    if (!lock)
        return ::fcntl(fd_, F_OFD_SETLK, &fl) == 0;
    // A record lock has no timed wait, and a holder stopped mid-reservation (in a debugger) would
    // hold the caller for as long as it stays stopped. The lock is held for microseconds by a
    // working holder, so it is tried again at growing intervals until kLockWaitMs have passed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMs);
    for (int pauseMs = 1;; pauseMs = std::min(pauseMs * 2, 50)) {
        if (::fcntl(fd_, F_OFD_SETLK, &fl) == 0)
            return true;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
            error_ = name_ + ": " + std::strerror(errno);
            return false;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::milliseconds::zero()) {
            error_ = name_ + ": locked by another process for more than " + std::to_string(kLockWaitMs) + " ms";
            return false;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(pauseMs)));
    }
}

bool TSharedDeviceTable::LockSlot(int slot, bool lock)
{
    struct flock fl {};
    fl.l_type = lock ? F_WRLCK : F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 4 * slot;
    fl.l_len = 4;
    return ::fcntl(fd_, F_OFD_SETLK, &fl) == 0;
}

bool TSharedDeviceTable::SlotHeldElsewhere(int slot)
{
    // Another table object (in this process or another) holding the slot's lock; this object's own
    // locks never show here.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 4 * slot;
    fl.l_len = 4;
    if (::fcntl(fd_, F_OFD_GETLK, &fl) != 0)
        return true; // cannot tell: leave the slot alone
    return fl.l_type != F_UNLCK;
}

uint8_t *TSharedDeviceTable::MapSlots()
{
    if (!EnsureSize())
        return nullptr;
    void *p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
}

void TSharedDeviceTable::UnmapSlots(uint8_t *bytes) { ::munmap(bytes, kSize); }

std::string TSharedDeviceTable::SystemError() const { return name_ + ": " + std::strerror(errno); }

bool TSharedDeviceTable::HoldSlot(int slot) { return LockSlot(slot, true); }

void TSharedDeviceTable::DropSlot(int slot, bool mine)
{
    if (mine)
        LockSlot(slot, false);
}

bool TSharedDeviceTable::Unlink(const std::string &name) { return ::shm_unlink(name.c_str()) == 0; }
