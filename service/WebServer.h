// The HTTP and WebSocket transport on loopback: the daemon's page (GET /, /app.js, /style.css,
// /site.js) and the protocol on GET /ws, one JSON object per text frame. Host and Origin are
// checked before anything is served or upgraded.
#pragma once

#include "Listener.h"
#include "Service.h"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

namespace tb::service {

class WsSession;
class HttpSession;

class WebServer {
public:
    // Listens on a loopback address (throws std::runtime_error when it cannot).
    WebServer(Service &service, const ListenAddress &address);
    // Serves a listening TCP socket handed over by systemd; throws unless it is bound to loopback.
    WebServer(Service &service, int listeningFd);
    ~WebServer();
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    void Close();
    // What a request's Host header must be: 127.0.0.1:7373, [::1]:7373.
    const std::string &Authority() const { return authority_; }
    uint16_t Port() const { return port_; }

private:
    friend class WsSession;
    friend class HttpSession;
    void Accept();
    void Gone(WsSession *s) { sessions_.Forget(s); }
    void GoneHttp(HttpSession *s) { http_.Forget(s); }
    void Opened(std::shared_ptr<WsSession> s) { sessions_.Add(std::move(s)); }

    Service &service_;
    Listener<boost::asio::ip::tcp::acceptor> listener_;
    std::string authority_;
    uint16_t port_ = 0;
    SessionSet<WsSession> sessions_;
    SessionSet<HttpSession> http_;
    bool closed_ = false;
};

} // namespace tb::service
