// The simulated device's end of a USB HID connection, as the library's virtual HID devices are
// made: in the HID device directory, a listening AF_UNIX SOCK_SEQPACKET socket NAME.sock and a
// description NAME.hid ("product=", "id=", "vid=", "pid=" lines). Opening creates the socket
// first and then the description (written to a temporary name and renamed); closing removes the
// description first, so the host sees the device unplugged before its connections end.
//
// Every packet is one report, its first byte the report id: the host's packets are output
// reports, the device's are input reports. Several hosts may connect; each input report goes to
// all of them (as a HID device's reports reach every open handle).
#pragma once

#include "Line.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace tolvasim {

class HidLine : public Line {
public:
    // dir: the HID device directory (created when missing); name: the device's NAME.
    HidLine(std::string dir, std::string name, std::string product, uint32_t id,
            std::function<void(const std::string &)> trace);
    ~HidLine() override;
    HidLine(const HidLine &) = delete;
    HidLine &operator=(const HidLine &) = delete;

    // Throws std::runtime_error when the socket or the description cannot be made, or when another
    // program plays the same NAME (its socket answers).
    void Open() override;
    void Close() override;
    bool IsOpen() const override { return listen_ >= 0; }
    const std::string &Path() const override { return path_; }
    bool InPortMap() const override { return false; }
    int PollFd() const override { return epoll_; }
    short PollEvents() const override;
    void Write(std::string_view report) override;
    bool HasPending() const override;
    int HostUnread() const override;
    bool Serve(short revents, const std::function<void(std::string_view)> &received) override;

    size_t Connections() const { return clients_.size(); }
    uint32_t Id() const { return id_; }

    // A NAME usable for the two files: not empty, no '/', not starting with '.', no blanks.
    static bool ValidName(const std::string &name);

private:
    struct Client {
        int fd;
        std::deque<std::string> out; // reports the socket did not take yet
    };
    void Accept();
    void Drop(size_t index, const char *why);
    bool FlushClient(Client &c);
    void Watch(const Client &c);
    std::string SocketPath() const { return dir_ + "/" + name_ + ".sock"; }
    std::string DescriptionPath() const { return dir_ + "/" + name_ + ".hid"; }

    std::string dir_, name_, product_;
    uint32_t id_;
    std::function<void(const std::string &)> trace_;
    std::string path_;
    int listen_ = -1;
    int epoll_ = -1;
    std::vector<Client> clients_;
};

} // namespace tolvasim
