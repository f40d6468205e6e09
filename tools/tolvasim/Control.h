// The control socket of a running simulator: other shells send it commands (tolvasim --send).
// One AF_UNIX stream socket per simulated port, named after the port beside the port map
// ("<map>.<PORT>.ctl") or in the HID device directory ("<dir>/<NAME>.ctl"). The socket is the
// owner's alone (mode 0600, and a peer of another user is turned away); a client checks the
// socket's owner and mode before it connects. A socket that answers belongs to a live simulator:
// a second one on the same port is refused. Commands travel as lines; the replies come back as
// the simulator's own lines ("ok ...", "error ...", "# ...").
#pragma once

#include <string>
#include <vector>

namespace tolvasim {

// The control socket's path for a serial port of a map file, or for a HID device name.
std::string ControlPathForMap(const std::string &mapFile, const std::string &port);
std::string ControlPathForHid(const std::string &hidDir, const std::string &name);

class ControlServer {
public:
    // Listens on path. Throws std::runtime_error when a live simulator answers there, or the
    // socket cannot be made; a socket left by a simulator that died is replaced.
    explicit ControlServer(std::string path);
    ~ControlServer(); // closes and removes the socket
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    int Fd() const { return fd_; }
    const std::string &Path() const { return path_; }
    // A new connection (non-blocking), or -1 when there is none or its peer is not the owner
    // (root excepted); refused then names why.
    int Accept(std::string &refused);

private:
    std::string path_;
    int fd_ = -1;
};

// Sends commands to the simulator at path: each of commands, then, with fromStdin, the lines of
// standard input as they are typed; prints every line the simulator answers on standard output.
// Returns 0 when every reply was "ok", 1 when one was "error", 2 when no simulator could be
// reached (the reason on standard error).
int SendCommands(const std::string &path, const std::vector<std::string> &commands, bool fromStdin);

} // namespace tolvasim
