#include "drivers/lsu20/SharedDeviceTable.h"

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

uint32_t LoadLE(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void StoreLE(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The slots mapped for the span of one reservation.
class TMapping {
public:
    explicit TMapping(int fd)
    {
        void *p = ::mmap(nullptr, TSharedDeviceTable::kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        bytes_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
    }
    ~TMapping()
    {
        if (bytes_ != nullptr)
            ::munmap(bytes_, TSharedDeviceTable::kSize);
    }
    TMapping(const TMapping &) = delete;
    TMapping &operator=(const TMapping &) = delete;

    explicit operator bool() const { return bytes_ != nullptr; }
    uint32_t Get(int slot) const { return LoadLE(bytes_ + 4 * slot); }
    void Set(int slot, uint32_t v) { StoreLE(bytes_ + 4 * slot, v); }

private:
    uint8_t *bytes_ = nullptr;
};

} // namespace

std::string TSharedDeviceTable::DefaultName() { return "/TolvaUSBBadgeReader." + std::to_string(::geteuid()); }

TSharedDeviceTable::TSharedDeviceTable(std::string name) : name_(std::move(name)) {}

bool TSharedDeviceTable::IsOpen() const { return fd_ >= 0; }

TSharedDeviceTable::~TSharedDeviceTable()
{
    if (fd_ < 0)
        return;
    if (!held_.empty() && LockTable(true)) {
        if (TMapping map{fd_}) {
            for (int slot : held_)
                map.Set(slot, 0);
        }
        LockTable(false);
    }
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
    error_.clear();
    if (st.st_size >= static_cast<off_t>(kSize))
        return true;
    // A creator may not have sized it yet; whoever takes the lock first does.
    if (!LockTable(true)) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    if (!EnsureSize()) {
        error_ = name_ + ": " + std::strerror(errno);
        LockTable(false);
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

bool TSharedDeviceTable::ReserveDevice(uint32_t id, bool reserve)
{
    if (fd_ < 0)
        return false; // Open's error stands
    error_.clear();
    if (!LockTable(true))
        return false;
    bool result = false;
    if (!EnsureSize()) {
        error_ = name_ + ": " + std::strerror(errno);
    } else {
        TMapping map{fd_};
        if (!map) {
            error_ = name_ + ": " + std::strerror(errno);
        } else {
            result = true;
            int target = -1; // the slot to fill
            for (int slot = 0; slot < kSlots; ++slot) {
                const uint32_t value = map.Get(slot);
                const bool mine = held_.contains(slot);
                if (value == id) {
                    const bool living = mine || (id != 0 && SlotHeldElsewhere(slot));
                    if (reserve) {
                        // Reserved by a living holder (or id 0, which every free slot holds); a dead
                        // holder's slot is taken over.
                        result = !living && id != 0;
                        target = result ? slot : -1;
                    } else if (id != 0 && (mine || !living)) {
                        map.Set(slot, 0);
                        if (mine) {
                            LockSlot(slot, false);
                            held_.erase(slot);
                        }
                    }
                    break;
                }
                if (reserve && target < 0 && !mine && (value == 0 || !SlotHeldElsewhere(slot)))
                    target = slot; // free, or a dead holder's
            }
            if (reserve && result && target >= 0) {
                if (LockSlot(target, true)) {
                    map.Set(target, id);
                    held_.insert(target);
                } else {
                    error_ = name_ + ": " + std::strerror(errno);
                    result = false;
                }
            }
        }
    }
    LockTable(false);
    return result;
}

std::vector<uint32_t> TSharedDeviceTable::Slots()
{
    std::vector<uint32_t> slots;
    if (fd_ < 0 || !LockTable(true))
        return slots;
    if (EnsureSize()) {
        if (TMapping map{fd_})
            for (int slot = 0; slot < kSlots; ++slot)
                slots.push_back(map.Get(slot));
    }
    LockTable(false);
    return slots;
}

bool TSharedDeviceTable::Unlink(const std::string &name) { return ::shm_unlink(name.c_str()) == 0; }
