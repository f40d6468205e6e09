#include "transport/TrustedFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Closes a descriptor when it goes.
class TFd {
public:
    explicit TFd(int fd) : fd_(fd) {}
    ~TFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    TFd(const TFd &) = delete;
    TFd &operator=(const TFd &) = delete;
    int Get() const { return fd_; }
    int Release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

std::string SystemError(const std::string &path) { return path + ": " + std::strerror(errno); }

// Refuses what is not a regular file, what the user must not trust, and what is too large.
std::string FileProblem(const struct stat &st, const std::string &path, size_t maxBytes)
{
    if (!S_ISREG(st.st_mode))
        return path + ": refused, not a regular file";
    if (std::string owner = TrustedOwnerProblem(st, path); !owner.empty())
        return owner;
    if (static_cast<unsigned long long>(st.st_size) > maxBytes)
        return path + ": refused, larger than " + std::to_string(maxBytes) + " bytes";
    return {};
}

} // namespace

std::string TrustedOwnerProblem(const struct stat &st, const std::string &path)
{
    const uid_t me = ::geteuid();
    if ((st.st_uid == me || st.st_uid == 0) && (st.st_mode & S_IWOTH) == 0)
        return {};
    char text[200];
    std::snprintf(text, sizeof text, ": refused, owner %u and mode %04o (must belong to %u or root, not writable by others)",
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(me));
    return path + text;
}

TTrustedRead ReadTrustedFile(int dirFd, const std::string &path, size_t maxBytes, std::string &text,
                             std::string &error)
{
    text.clear();
    const int at = dirFd >= 0 ? dirFd : AT_FDCWD;
    // Looked at before it is opened: opening a FIFO or a device may block or act on a device.
    struct stat st {};
    if (::fstatat(at, path.c_str(), &st, 0) != 0) {
        if (errno == ENOENT)
            return TTrustedRead::Absent;
        error = SystemError(path);
        return TTrustedRead::Refused;
    }
    if (!S_ISREG(st.st_mode)) {
        error = FileProblem(st, path, maxBytes);
        return TTrustedRead::Refused;
    }
    // Non-blocking all the same: the name may have been replaced since.
    TFd fd(::openat(at, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.Get() < 0) {
        if (errno == ENOENT)
            return TTrustedRead::Absent;
        error = SystemError(path);
        return TTrustedRead::Refused;
    }
    // What was opened is what counts.
    if (::fstat(fd.Get(), &st) != 0) {
        error = SystemError(path);
        return TTrustedRead::Refused;
    }
    if (error = FileProblem(st, path, maxBytes); !error.empty())
        return TTrustedRead::Refused;
    // The size may grow while it is read (or lie, as files of /proc do): read one byte past the
    // limit at most.
    text.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    for (;;) {
        if (got == text.size()) {
            if (got > maxBytes) {
                text.clear();
                error = path + ": refused, larger than " + std::to_string(maxBytes) + " bytes";
                return TTrustedRead::Refused;
            }
            text.resize(std::min(maxBytes + 1, text.size() * 2));
        }
        const ssize_t n = ::read(fd.Get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            text.clear();
            error = SystemError(path);
            return TTrustedRead::Refused;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    return TTrustedRead::Read;
}

int OpenTrustedDirectory(const std::string &path, std::string &error)
{
    TFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0) {
        error = SystemError(path);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        error = SystemError(path);
        return -1;
    }
    if (error = TrustedOwnerProblem(st, path); !error.empty())
        return -1;
    return fd.Release();
}
