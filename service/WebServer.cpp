/*
 * Serves the daemon's embedded page and the protocol over WebSocket on a loopback TCP listener.
 * Accept starts an HttpSession per connection. It reads requests under size and time limits and
 * refuses any whose Host is not Authority(). It then either serves an embedded file for GET/HEAD
 * or, for an allowed-Origin upgrade on /ws, hands its socket to a new WsSession and detaches
 * itself. WsSession completes the handshake and creates a Client with the origin's rights. It
 * passes each text message to the client, sends the client's messages one frame each through a
 * bounded queue, and once the client is greeted joins the site view. Sessions leave their server's
 * sets through Gone and GoneHttp; WebServer::Close stops the listener and closes both sets.
 */
#include "WebServer.h"

#include "Log.h"
#include "Protocol.h"
#include "WebFiles.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>

namespace tb::service {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::asio::ip::tcp;

namespace {

// 4 << 20 = 4194304 bytes may wait per WebSocket client. kHttpTimeout bounds each plain-HTTP read
// and write; WebSockets use Beast's suggested server timeouts instead.
constexpr size_t kMaxQueuedBytes = 4 << 20;
constexpr auto kHttpTimeout = std::chrono::seconds(30);

// Applied to every plain-HTTP response. The policy limits scripts and other resources to this
// origin and forbids framing. The WebSocket handshake response gets only the Server header,
// through the decorator.
template <class Response> void CommonHeaders(Response &res, const char *contentType)
{
    res.set(http::field::server, "tolvabadged");
    res.set(http::field::content_type, contentType);
    res.set(http::field::cache_control, "no-store");
    res.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
}

} // namespace

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(WebServer &server, tcp::socket socket, std::string origin)
        : server_(&server), ws_(std::move(socket)), origin_(std::move(origin))
    {
    }

    // The request is kept in req_ because async_accept still reads it after Start returns.
    void Start(http::request<http::string_body> req)
    {
        req_ = std::move(req);
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type &res) { res.set(http::field::server, "tolvabadged"); }));
        // A longer message fails the read with message_too_big.
        ws_.read_message_max(kMaxMessage);
        ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
    }

    void Close()
    {
        if (closed_)
            return;
        closed_ = true;
        // Unsubscribing first stops site updates from reaching Queue. The subscription's lambda
        // also holds only a weak pointer.
        if (siteSubscription_ && server_)
            server_->service_.UnsubscribeSite(siteSubscription_);
        siteSubscription_ = 0;
        client_.reset();
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).socket().close(ec);
        if (server_) {
            WebServer *server = server_;
            server_ = nullptr;
            server->Gone(this);
        }
    }

private:
    void OnAccept(beast::error_code ec)
    {
        if (closed_)
            return;
        if (ec) {
            Close();
            return;
        }
        // The Client exists only once the handshake has succeeded. Its identity is "origin
        // <origin>" and its rights come from OriginRights.
        Service &service = server_->service_;
        limit_ = service.GetSettings().clientQueue;
        Client::Transport t;
        t.send = [this](std::string m) { return Queue(std::move(m)); };
        // Mirrors CloseAfterFlush: closes now if nothing is pending, otherwise Flush's completion
        // closes once out_ is empty.
        t.close = [this] {
            closing_ = true;
            if (!writing_ && out_.empty())
                Close();
        };
        client_ = std::make_unique<Client>(service, "origin " + origin_, service.OriginRights(origin_), std::move(t));
        Read();
    }

    void Read()
    {
        // No closing check here: OnRead decides whether to read again.
        ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
    }

    void OnRead(beast::error_code ec)
    {
        if (closed_)
            return;
        if (ec) {
            // A frame over the limit ends here too: Beast has closed with 1009 already.
            if (ec == websocket::error::message_too_big)
                Debug("client %s: message too long, disconnected", client_ ? client_->Identity().c_str() : "?");
            Close();
            return;
        }
        // Each read yields one whole message. The buffer is consumed so that the next read starts
        // empty.
        std::string text = beast::buffers_to_string(in_.data());
        in_.consume(in_.size());
        if (client_)
            client_->Receive(text);
        // Joins the site view at most once, after the first message that leaves the client
        // greeted.
        if (client_ && !siteJoined_ && client_->Greeted())
            JoinSite();
        if (!closed_ && !closing_)
            Read();
    }

    // The site view (when the daemon has a broker): its snapshot after the welcome, then its updates.
    void JoinSite()
    {
        // Set before the null check, so a null snapshot is not asked for again on later messages.
        siteJoined_ = true;
        Service &service = server_->service_;
        nlohmann::json snapshot = service.SiteSnapshot();
        if (snapshot.is_null())
            return;
        // The snapshot is queued before subscribing, so updates always follow it.
        Queue(snapshot.dump());
        std::weak_ptr<WsSession> weak = shared_from_this();
        siteSubscription_ = service.SubscribeSite([weak](const std::string &m) {
            if (auto self = weak.lock())
                self->Queue(m);
        });
    }

    // Uses the same bounds and posted Close as the Unix transport, with no direct write and no
    // newline: each message is its own frame.
    bool Queue(std::string message)
    {
        if (closed_ || overflow_)
            return false;
        if (out_.size() >= limit_ || queuedBytes_ + message.size() > kMaxQueuedBytes) {
            overflow_ = true;
            Debug("client %s does not keep up (%zu messages waiting): disconnected",
                  client_ ? client_->Identity().c_str() : "?", out_.size());
            boost::asio::post(ws_.get_executor(), [self = shared_from_this()] { self->Close(); });
            return false;
        }
        queuedBytes_ += message.size();
        out_.push_back(std::move(message));
        Flush();
        return true;
    }

    void Flush()
    {
        if (writing_ || out_.empty() || closed_)
            return;
        writing_ = true;
        // Marks outgoing frames as text.
        ws_.text(true);
        // Only the front message is written per call. It stays in out_ until completion, so its
        // buffer remains valid.
        ws_.async_write(boost::asio::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
            self->writing_ = false;
            if (self->closed_)
                return;
            if (ec) {
                self->Close();
                return;
            }
            self->queuedBytes_ -= self->out_.front().size();
            self->out_.pop_front();
            if (self->out_.empty() && self->closing_) {
                self->Close();
                return;
            }
            self->Flush();
        });
    }

    WebServer *server_;
    websocket::stream<beast::tcp_stream> ws_;
    std::string origin_;
    http::request<http::string_body> req_;
    std::unique_ptr<Client> client_;
    beast::flat_buffer in_;
    std::deque<std::string> out_;
    size_t queuedBytes_ = 0;
    size_t limit_ = 10000;
    bool writing_ = false, closing_ = false, closed_ = false, overflow_ = false;
    bool siteJoined_ = false;
    // siteSubscription_ is the id returned by SubscribeSite; 0 means not subscribed.
    int siteSubscription_ = 0;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(WebServer &server, tcp::socket socket) : server_(&server), stream_(std::move(socket)) {}

    void Start() { Read(); }

    void Close()
    {
        // Calling Close again does nothing.
        if (closed_)
            return;
        closed_ = true;
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
        Detach();
    }

private:
    // Used both on close and on handing the socket to a WsSession. Clearing server_ first makes
    // the server removal happen once.
    void Detach()
    {
        if (server_) {
            WebServer *server = server_;
            server_ = nullptr;
            server->GoneHttp(this);
        }
    }

    void Read()
    {
        // A parser serves a single message, so each request gets a fresh one. buffer_ persists,
        // keeping any bytes already read past the previous request.
        parser_.emplace();
        parser_->header_limit(16 * 1024);
        parser_->body_limit(kMaxMessage);
        // The 30-second limit covers the whole request, headers and body.
        stream_.expires_after(kHttpTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
    }

    void OnRead(beast::error_code ec)
    {
        // !server_ means the session has already detached.
        if (closed_ || !server_)
            return;
        if (ec) {
            Close();
            return;
        }
        http::request<http::string_body> req = parser_->release();
        WebServer &server = *server_;
        Service &service = server.service_;
        // DNS rebinding: a page of another name that resolves to this machine sends its own name.
        beast::string_view hostField = req[http::field::host];
        std::string_view host(hostField.data(), hostField.size());
        if (host != server.Authority()) {
            Debug("http: refused Host \"%.*s\"", static_cast<int>(std::min<size_t>(host.size(), 100)), host.data());
            Text(req, http::status::forbidden, "Forbidden: the Host header must be " + server.Authority());
            return;
        }
        beast::string_view targetField = req.target();
        std::string_view target(targetField.data(), targetField.size());
        // Matches "/ws" and "/ws?…" only. "/wsx" falls through to the file lookup.
        if (target == "/ws" || target.rfind("/ws?", 0) == 0) {
            std::string origin(req[http::field::origin]);
            // Checks run in this order: Origin present, Origin allowed, then upgrade headers. Each
            // failure is a 403, except a missing upgrade, which gets 426.
            if (origin.empty()) {
                Text(req, http::status::forbidden,
                     "Forbidden: a WebSocket needs an Origin (local programs use the Unix socket)");
                return;
            }
            if (!service.OriginAllowed(origin)) {
                Debug("http: refused Origin \"%.*s\"", static_cast<int>(std::min<size_t>(origin.size(), 100)),
                      origin.data());
                Text(req, http::status::forbidden, "Forbidden: origin " + origin + " is not allowed");
                return;
            }
            if (!websocket::is_upgrade(req)) {
                Text(req, http::status::upgrade_required, "Upgrade Required: /ws is a WebSocket");
                return;
            }
            // The stream's timer is cleared before release_socket, so no timeout fires on the
            // socket the WebSocket now owns.
            stream_.expires_never();
            auto ws = std::make_shared<WsSession>(server, stream_.release_socket(), origin);
            // The new session is registered before its handshake starts. This HttpSession marks
            // itself closed and detaches, so nothing more happens here. It goes once the last
            // handler holding it returns.
            server.Opened(ws);
            closed_ = true;
            Detach();
            ws->Start(std::move(req));
            return;
        }
        // Other methods get 405 with an Allow header. Unlike Text, the connection is kept alive if
        // the request asks for it.
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            http::response<http::string_body> res{http::status::method_not_allowed, req.version()};
            CommonHeaders(res, "text/plain; charset=utf-8");
            res.set(http::field::allow, "GET, HEAD");
            res.keep_alive(req.keep_alive());
            res.body() = "Method Not Allowed\n";
            res.prepare_payload();
            Send(std::move(res));
            return;
        }
        // The query is stripped for the lookup. Example: "/app.js?v=2" looks up "/app.js".
        std::string_view path = target.substr(0, target.find('?'));
        const WebFile *file = FindWebFile(path);
        if (!file) {
            Text(req, http::status::not_found, "Not Found");
            return;
        }
        http::response<http::string_body> res{http::status::ok, req.version()};
        CommonHeaders(res, file->contentType);
        res.keep_alive(req.keep_alive());
        if (req.method() == http::verb::head) {
            // HEAD reports the same Content-Length as GET but sends no body.
            res.content_length(file->size);
        } else {
            res.body().assign(reinterpret_cast<const char *>(file->data), file->size);
            res.prepare_payload();
        }
        Send(std::move(res));
    }

    void Text(const http::request<http::string_body> &req, http::status status, const std::string &text)
    {
        http::response<http::string_body> res{status, req.version()};
        CommonHeaders(res, "text/plain; charset=utf-8");
        // Error responses always end the connection: Send sees need_eof and closes.
        res.keep_alive(false);
        res.body() = text + "\n";
        res.prepare_payload();
        Send(std::move(res));
    }

    void Send(http::response<http::string_body> res)
    {
        // The response lives in a member so that it outlives async_write.
        res_ = std::make_unique<http::response<http::string_body>>(std::move(res));
        stream_.expires_after(kHttpTimeout);
        http::async_write(stream_, *res_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (self->closed_)
                return;
            // After a write, the session closes on an error or when the response requires closing;
            // otherwise it reads the next request on the same connection.
            bool close = ec || self->res_->need_eof();
            self->res_.reset();
            if (close) {
                self->Close();
                return;
            }
            self->Read();
        });
    }

    WebServer *server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::unique_ptr<http::response<http::string_body>> res_;
    bool closed_ = false;
};

WebServer::WebServer(Service &service, const ListenAddress &address)
    : service_(service), listener_(service.Io(), "listener")
{
    auto &acceptor = listener_.Socket();
    boost::system::error_code ec;
    // Only a literal IP is accepted. A name such as "localhost" fails make_address and is refused
    // like any non-loopback address.
    auto ip = boost::asio::ip::make_address(address.host, ec);
    if (ec || !ip.is_loopback())
        throw std::runtime_error("listen address " + address.Authority() + ": not a loopback address");
    tcp::endpoint ep(ip, address.port);
    acceptor.open(ep.protocol());
    // reuse_address lets a restarted daemon bind the same port while old connections are still in
    // TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep, ec);
    if (ec)
        throw std::runtime_error("listen address " + address.Authority() + ": " + ec.message());
    acceptor.listen(SOMAXCONN, ec);
    if (ec)
        throw std::runtime_error("listen address " + address.Authority() + ": " + ec.message());
    authority_ = address.Authority();
    port_ = address.port;
    Log("listening on http://%s/", authority_.c_str());
    Accept();
}

WebServer::WebServer(Service &service, int listeningFd)
    : service_(service), listener_(service.Io(), "listener")
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // The bound address is read back so that the loopback check and Authority reflect the socket
    // actually handed over.
    if (::getsockname(listeningFd, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        throw std::runtime_error("the TCP socket from systemd has no address");
    tcp::endpoint ep;
    // resize(len) sets the endpoint's size to the address length getsockname returned, covering
    // both IPv4 and IPv6.
    ep.resize(len);
    std::memcpy(ep.data(), &ss, len);
    if (!ep.address().is_loopback())
        throw std::runtime_error("the TCP socket from systemd is bound to " + ep.address().to_string() +
                                 ", not a loopback address");
    listener_.Socket().assign(ep.protocol(), listeningFd);
    // Authority is built from the bound address and port, so the Host check matches what clients
    // connect to.
    ListenAddress a{ep.address().to_string(), ep.port()};
    authority_ = a.Authority();
    port_ = ep.port();
    Log("listening on http://%s/ (socket from systemd)", authority_.c_str());
    Accept();
}

WebServer::~WebServer() { Close(); }

void WebServer::Close()
{
    // Calling Close again does nothing. Both the WebSocket and HTTP sets are closed.
    if (closed_)
        return;
    closed_ = true;
    listener_.Stop();
    sessions_.CloseAll();
    http_.CloseAll();
}

void WebServer::Accept()
{
    listener_.Start([this](tcp::socket socket) {
        auto h = std::make_shared<HttpSession>(*this, std::move(socket));
        // The session joins the set before Start, so its GoneHttp finds it there.
        http_.Add(h);
        h->Start();
    });
}

} // namespace tb::service
