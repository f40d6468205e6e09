// The Unix socket transport: one JSON object per line, each connection a protocol client known
// by its peer credentials, with a bounded send queue.
#pragma once

#include "Listener.h"
#include "Service.h"

#include <boost/asio/local/stream_protocol.hpp>

#include <memory>
#include <string>

namespace tb::service {

class UnixSession;

class UnixServer {
public:
    // Makes the socket at path (mode 0660, group `group` when it exists); a stale socket file is
    // replaced, a live one (another daemon) is an error. Throws std::runtime_error.
    UnixServer(Service &service, const std::string &path, const std::string &group);
    // Serves a listening socket handed over by systemd.
    UnixServer(Service &service, int listeningFd);
    ~UnixServer();
    UnixServer(const UnixServer &) = delete;
    UnixServer &operator=(const UnixServer &) = delete;

    // Stops accepting and closes every connection (their clients are gone at once).
    void Close();
    const std::string &Path() const { return path_; }

private:
    void Accept();
    friend class UnixSession;
    void Gone(UnixSession *s) { sessions_.Forget(s); }

    Service &service_;
    Listener<boost::asio::local::stream_protocol::acceptor> listener_;
    std::string path_;   // the file made here, removed on close ("" when handed over)
    SessionSet<UnixSession> sessions_;
    bool closed_ = false;
};

} // namespace tb::service
