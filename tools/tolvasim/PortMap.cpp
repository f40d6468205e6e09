/*
 * Keeps one line of a port map file in step with a simulated serial port, and removes it again.
 * Update serialises changes through a lock file. Under that lock it reads the map into lines, lets
 * a transform build the new lines, and writes them to a temporary file that is renamed over the
 * map. Write and Remove are two such transforms. path_ records what was last written, so Remove
 * deletes only that line, and the destructor calls it so an entry left in the map is removed at
 * the end.
 */
#include "PortMap.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "CommandLine.h"

namespace tolvasim {

namespace {

// Reads errno, so it is called right after the failing step and before anything else.
std::string SysError(const std::string &what, const std::string &file)
{
    return what + " " + file + ": " + std::strerror(errno);
}

// The fields of a map line; empty for blank and comment lines.
std::vector<std::string> Fields(const std::string &line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string f;
    while (in >> f)
        out.push_back(f);
    // A line whose first field starts with '#' counts as a comment even after leading blanks,
    // since >> skips them.
    if (!out.empty() && out[0][0] == '#')
        out.clear();
    return out;
}

// Owns one descriptor and closes it on destruction unless release took it back.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    int release()
    {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

// Repeats write over partial writes and EINTR; false on any other error, with errno left set for
// SysError.
bool WriteAll(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

PortMapEntry::PortMapEntry(std::string mapFile, std::string deviceName, std::string portName)
    : mapFile_(std::move(mapFile)), deviceName_(std::move(deviceName)), portName_(std::move(portName))
{
}

// Removal errors are dropped here; a destructor cannot report them.
PortMapEntry::~PortMapEntry()
{
    std::string ignored;
    Remove(ignored);
}

bool PortMapEntry::ValidField(const std::string &s)
{
    // A leading '#' would make Fields read the line as a comment, and a blank or control byte
    // would split the field.
    if (s.empty() || s[0] == '#')
        return false;
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7f)
            return false;
    return true;
}

template <class Fn>
void PortMapEntry::Update(Fn &&transform)
{
    // The lock file exists only while a change is made: whoever holds the lock removes it at the
    // end. A lock taken on a file that was removed meanwhile (its holder finished) is no lock: try
    // again on the file now at the path.
    const std::string lockFile = mapFile_ + ".lock";
    std::unique_ptr<Fd> lock;
    for (;;) {
        // A fresh descriptor each try; one that does not survive the check is closed when fd is
        // replaced at the top of the loop.
        auto fd = std::make_unique<Fd>(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        if (fd->get() < 0)
            throw std::runtime_error(SysError("cannot open lock file", lockFile));
        while (::flock(fd->get(), LOCK_EX) != 0)
            if (errno != EINTR)
                throw std::runtime_error(SysError("cannot lock", lockFile));
        struct stat held {
        }, named{};
        // The lock counts only when the locked file is still the file at the path, compared by
        // inode and device.
        if (::fstat(fd->get(), &held) == 0 && ::stat(lockFile.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            lock = std::move(fd);
            break;
        }
    }
    // Declared after lock, so its destructor runs first: the file is unlinked while still locked,
    // and the lock ends only when the descriptor closes afterwards.
    struct RemoveWhenDone {
        const std::string &path;
        ~RemoveWhenDone() { ::unlink(path.c_str()); } // still locked: the next one takes a new file
    } removeLock{lockFile};

    std::vector<std::string> lines;
    mode_t mode = 0;
    struct stat st {};
    // The new file keeps the permission bits of the existing map.
    if (::stat(mapFile_.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
        std::ifstream in(mapFile_, std::ios::binary);
        if (!in)
            throw std::runtime_error(SysError("cannot read port map", mapFile_));
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
        if (in.bad())
            throw std::runtime_error(SysError("cannot read port map", mapFile_));
    } else if (errno != ENOENT) {
        throw std::runtime_error(SysError("cannot read port map", mapFile_));
    }
    // The umask can only be read by setting it, so it is set and restored; with umask 022 the map
    // gets 0644, and with umask 0 it gets 0664.
    if (mode == 0) {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask & ~0002; // the library refuses a map that others may write
    }

    // Every line, the last included, ends in a newline.
    std::string content;
    for (const std::string &line : transform(lines))
        content += line + "\n";

    std::string tmp = mapFile_ + ".XXXXXX";
    Fd out(::mkostemp(tmp.data(), O_CLOEXEC));
    if (out.get() < 0)
        throw std::runtime_error(SysError("cannot create a file beside", mapFile_));
    // close is checked because write errors can first show there; release keeps Fd from closing
    // the descriptor a second time.
    if (!WriteAll(out.get(), content) || ::fchmod(out.get(), mode) != 0 || ::close(out.release()) != 0 ||
        ::rename(tmp.c_str(), mapFile_.c_str()) != 0) {
        // The message is built before unlink so it reports the failing step's errno.
        std::string msg = SysError("cannot write port map", mapFile_);
        ::unlink(tmp.c_str());
        throw std::runtime_error(msg);
    }
}

void PortMapEntry::Write(const std::string &devicePath)
{
    const std::string entry = deviceName_ + "  " + portName_ + "  " + devicePath;
    // The first line for this port, matched by SameName on the second field, becomes the entry and
    // later ones are dropped; with none, the entry is appended. With "a COM1 /x" and "b COM1 /y",
    // only the new entry remains.
    Update([&](const std::vector<std::string> &lines) {
        std::vector<std::string> out;
        bool placed = false;
        for (const std::string &line : lines) {
            auto f = Fields(line);
            if (f.size() >= 2 && SameName(f[1], portName_)) {
                if (!placed)
                    out.push_back(entry);
                placed = true;
            } else {
                out.push_back(line);
            }
        }
        if (!placed)
            out.push_back(entry);
        return out;
    });
    // Set only after the map was written; a throw from Update leaves it unchanged.
    path_ = devicePath;
}

bool PortMapEntry::Remove(std::string &error)
{
    // Nothing written, nothing to remove.
    if (path_.empty())
        return true;
    try {
        Update([&](const std::vector<std::string> &lines) {
            std::vector<std::string> out;
            for (const std::string &line : lines) {
                auto f = Fields(line);
                // A line goes only when both the port name and the exact device path match, so a
                // port another simulator took over stays.
                if (!(f.size() >= 3 && SameName(f[1], portName_) && f[2] == path_))
                    out.push_back(line);
            }
            return out;
        });
    } catch (const std::exception &e) {
        error = e.what();
        return false;
    }
    // On failure path_ is kept, so a later Remove, such as the destructor's, tries again.
    path_.clear();
    return true;
}

} // namespace tolvasim
