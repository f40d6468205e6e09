// Test helpers for serial code: a real pseudo-terminal pair, a window that collects channel error
// reports, and a temporary port map file named by TOLVABADGE_PORTMAP.
#pragma once
#include "framework/WindowedComponent.h"
#include "platform/BadgeDefs.h"
#include "transport/Channel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace tbtest {

// A pseudo-terminal: the test holds the master, the code under test opens SlavePath().
class PtyPair {
public:
    PtyPair()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        char name[128];
        if (::ptsname_r(master_, name, sizeof name) != 0)
            throw std::runtime_error("no pseudo-terminal name");
        slave_ = name;
    }
    ~PtyPair() { CloseMaster(); }
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    int Master() const { return master_; }
    const std::string &SlavePath() const { return slave_; }
    void CloseMaster()
    {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }
    // Writes everything (blocking master).
    void WriteAll(const void *data, size_t len) const
    {
        auto p = static_cast<const char *>(data);
        while (len > 0) {
            const ssize_t n = ::write(master_, p, len);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw std::runtime_error("master write failed");
            }
            p += n;
            len -= static_cast<size_t>(n);
        }
    }
    void WriteAll(const std::string &s) const { WriteAll(s.data(), s.size()); }
    // Reads until want bytes came or timeoutMs passed without data.
    std::string ReadUpTo(size_t want, int timeoutMs = 10000) const
    {
        std::string got;
        while (got.size() < want) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                break;
            char buf[4096];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

private:
    int master_ = -1;
    std::string slave_;
};

// A window that collects the texts of WMP_PROTERROR reports and frees their objects.
class ReportSink : public TCustomWindowedComponent {
public:
    ReportSink() : TCustomWindowedComponent(nullptr) {}
    std::vector<std::string> texts;
    std::vector<TStdMessage> reports;

protected:
    void MessageHandler(TMessage &msg, bool &handled) override
    {
        if (msg.Msg != WMP_PROTERROR) {
            handled = false;
            return;
        }
        handled = true;
        auto *report = reinterpret_cast<TStdMessage *>(msg.LParam);
        texts.push_back(report->dataStr);
        reports.push_back(*report);
        delete report;
    }
    void DroppedMessage(const MSG &msg) override
    {
        if (msg.message == WMP_PROTERROR)
            delete reinterpret_cast<TStdMessage *>(msg.lParam);
    }
};

// A port map file named by TOLVABADGE_PORTMAP for the lifetime of the object.
class PortMapFile {
public:
    explicit PortMapFile(const std::string &content)
    {
        char path[] = "/tmp/tb-portmap-XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0)
            throw std::runtime_error("no temporary file");
        ::close(fd);
        path_ = path;
        std::ofstream(path_, std::ios::binary) << content;
        ::setenv("TOLVABADGE_PORTMAP", path_.c_str(), 1);
    }
    ~PortMapFile()
    {
        ::unsetenv("TOLVABADGE_PORTMAP");
        ::unlink(path_.c_str());
    }
    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

} // namespace tbtest
