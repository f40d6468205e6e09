// The simulated device's end of its connection to the host: a serial line (a pseudo-terminal,
// registered in the port map) or a USB HID device (a socket and a description in the HID device
// directory). The simulator core waits on PollFd() for PollEvents() and hands what it saw to
// Serve; it never needs to know which kind of line it drives.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tolvasim {

class Line {
public:
    virtual ~Line() = default;

    // Opens the line (again after Close); throws std::runtime_error with the reason.
    virtual void Open() = 0;
    // Closes it: the host sees a hang-up, or an unplugged device.
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // What the host opens (a pty's slave path, a HID device's socket); empty while closed.
    virtual const std::string &Path() const = 0;
    // True for lines the port map names (serial lines).
    virtual bool InPortMap() const = 0;

    virtual int PollFd() const = 0;
    virtual short PollEvents() const = 0;
    // One unit to the host: bytes on a serial line, one input report (report id, then data) on a
    // HID device. Dropped while closed.
    virtual void Write(std::string_view bytes) = 0;
    virtual bool HasPending() const = 0;
    // Bytes the device sent that the host has not read yet.
    virtual int HostUnread() const = 0;
    // After poll() reported revents on PollFd(): sends what waits and hands each unit the host
    // sent to received (what a serial line held; one output report of a HID device). False when
    // the line itself failed.
    virtual bool Serve(short revents, const std::function<void(std::string_view)> &received) = 0;
};

} // namespace tolvasim
