// The simulated device's end of the serial line: a pseudo-terminal master. The slave side is
// put in raw mode (9600 8N1, no echo, no line editing) so the host sees the device's bytes
// unchanged, and the simulator keeps a slave descriptor of its own open so the line settings
// and queued bytes survive the host closing and reopening the port. Closing the master is the
// hang-up the host sees as POLLHUP.
#pragma once

#include "Line.h"

#include <string>
#include <string_view>

namespace tolvasim {

class Pty : public Line {
public:
    Pty() = default;
    ~Pty() override { Close(); }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    // Opens a new pseudo-terminal; throws std::runtime_error on failure.
    void Open() override;
    void Close() override;
    bool IsOpen() const override { return master_ >= 0; }
    int MasterFd() const { return master_; }
    const std::string &SlavePath() const { return slavePath_; }
    const std::string &Path() const override { return slavePath_; }
    bool InPortMap() const override { return true; }
    int PollFd() const override { return master_; }
    short PollEvents() const override;
    // Reads what the host wrote (one unit per call) and sends what waits; false on a hang-up.
    bool Serve(short revents, const std::function<void(std::string_view)> &received) override;

    // Non-blocking write of as much as the line takes; the rest stays in the pending buffer.
    void Write(std::string_view bytes) override;
    // Writes pending bytes; false on a line error (the pending bytes are dropped then).
    bool Flush();
    bool HasPending() const override { return !pending_.empty(); }
    // Bytes the device sent that the host has not read yet (its input queue).
    int HostUnread() const override;
    // Reads what the host wrote; empty when nothing is there.
    std::string Read();

private:
    int master_ = -1;
    int slaveHold_ = -1;
    std::string slavePath_;
    std::string pending_;
};

} // namespace tolvasim
