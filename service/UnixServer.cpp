/*
 * Serves the protocol over a Unix stream socket, one newline-terminated message per line. The
 * server either creates and binds the socket file itself (replacing a stale file, refusing one a
 * live daemon answers on) or adopts a listening descriptor; Accept then reads each connection's
 * peer credentials and starts a UnixSession for it. Each session splits incoming bytes into lines
 * for its Client and sends the client's messages back as lines, writing straight to the socket
 * when it can and otherwise through a bounded queue that batched asynchronous writes drain. A
 * session closes when a line is too long or its queue overflows; it reports its end through Gone.
 * UnixServer::Close stops the listener, unlinks the file it made and closes every session.
 */
#include "UnixServer.h"

#include "Log.h"
#include "Protocol.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <grp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tb::service {

using boost::asio::local::stream_protocol;

namespace {

// Bytes waiting for one client before it counts as not keeping up (beside the message count).
constexpr size_t kMaxQueuedBytes = 4 << 20;

// The errno text is appended only when err is nonzero, giving "socket <path>: <what>" or "socket
// <path>: <what>: <strerror text>".
std::runtime_error SocketError(const std::string &path, const std::string &what, int err = 0)
{
    return std::runtime_error("socket " + path + ": " + what + (err ? std::string(": ") + std::strerror(err) : ""));
}

// Whether a daemon answers on an existing socket file.
bool SomeoneListens(const std::string &path)
{
    // Probes with a real connect: success means some process accepts on the file. Any failure,
    // including socket() itself failing, counts as nobody listening, so the caller goes on to
    // unlink the file.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The constructor has already rejected paths that fill sun_path, so the copy here is never cut
    // short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bool live = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return live;
}

} // namespace

class UnixSession : public std::enable_shared_from_this<UnixSession> {
public:
    // server_ is cleared in Close, so Gone reaches the server at most once per session.
    UnixSession(UnixServer &server, stream_protocol::socket socket) : server_(&server), socket_(std::move(socket)) {}

    // Needs the session to be owned by a shared_ptr already, because Read takes shared_from_this.
    void Start(const Peer &peer)
    {
        Service &service = server_->service_;
        limit_ = service.GetSettings().clientQueue;
        Client::Transport t;
        // Both lambdas capture a raw this. Close resets client_, so the client that holds them
        // cannot outlive the session.
        t.send = [this](std::string m) { return Queue(std::move(m)); };
        t.close = [this] { CloseAfterFlush(); };
        client_ = std::make_unique<Client>(service, peer.Describe(), service.PeerRights(peer), std::move(t));
        boost::system::error_code ec;
        // Non-blocking so that the direct write_some in Queue returns at once with what the kernel
        // took, instead of stalling the io thread. A failure here is ignored.
        socket_.non_blocking(true, ec);
        Read();
    }

    // Ends the session at once: its client (and its claims) go now.
    void Close()
    {
        // Calling Close again does nothing. Socket errors on shutdown and close are discarded
        // because the session is ending anyway.
        if (closed_)
            return;
        closed_ = true;
        client_.reset();
        boost::system::error_code ec;
        socket_.shutdown(stream_protocol::socket::shutdown_both, ec);
        socket_.close(ec);
        if (server_) {
            UnixServer *server = server_;
            server_ = nullptr;
            server->Gone(this);
        }
    }

private:
    void Read()
    {
        // A closing session reads no more input. It only drains out_.
        if (closed_ || closing_)
            return;
        socket_.async_read_some(boost::asio::buffer(buf_), [self = shared_from_this()](boost::system::error_code ec,
                                                                                        size_t n) { self->OnRead(ec, n); });
    }

    // Each '\n' ends a line: the bytes before it are appended to partial_ and handled, and the
    // rest waits in partial_. Example: partial_ "ab" and n=4 bytes "c\nde" hand "abc" to Line,
    // then leave "de" in partial_.
    void OnRead(boost::system::error_code ec, size_t n)
    {
        if (closed_)
            return;
        if (ec) {
            Close();
            return;
        }
        size_t start = 0;
        for (size_t i = 0; i < n; ++i) {
            if (buf_[i] != '\n')
                continue;
            partial_.append(buf_.data() + start, i - start);
            start = i + 1;
            // When Line reports the end, any bytes still in buf_ are dropped and no further read
            // is issued.
            if (!Line())
                return;
        }
        partial_.append(buf_.data() + start, n - start);
        // Checked without waiting for a newline, so partial_ never grows much past kMaxMessage
        // plus one 16384-byte read.
        if (partial_.size() > kMaxMessage) {
            TooLong();
            return;
        }
        Read();
    }

    // Handles the complete line in partial_; false when the session ends.
    bool Line()
    {
        // Allows one extra byte for a CRLF's '\r'. Example: kMaxMessage bytes plus "\r" passes
        // both checks; kMaxMessage+1 bytes without '\r' fails the second check.
        if (partial_.size() > kMaxMessage + 1) {
            TooLong();
            return false;
        }
        if (!partial_.empty() && partial_.back() == '\r')
            partial_.pop_back();
        if (partial_.size() > kMaxMessage) {
            TooLong();
            return false;
        }
        std::string line;
        // The swap leaves partial_ empty for the next line. Empty lines are skipped without
        // reaching the client.
        line.swap(partial_);
        if (!line.empty() && client_)
            client_->Receive(line);
        // Returns false when Receive closed the session or asked to close after flushing.
        return !closed_ && !closing_;
    }

    void TooLong()
    {
        // The error result is queued before CloseAfterFlush, so it goes out before the socket
        // closes. If the queue is already over its bound, the posted Close ends the session
        // instead.
        Debug("client %s: line too long, disconnected", client_ ? client_->Identity().c_str() : "?");
        partial_.clear();
        Queue(Serialize(ErrorResult(nullptr, "line_too_long",
                                    "a line is at most " + std::to_string(kMaxMessage) + " bytes; closing")));
        CloseAfterFlush();
    }

    void CloseAfterFlush()
    {
        // If writes are pending, the completion handler in Flush calls Close once out_ empties.
        closing_ = true;
        if (!writing_ && out_.empty())
            Close();
    }

    bool Queue(std::string message)
    {
        // overflow_ latches: after the first overflow every later message is refused until the
        // posted Close runs.
        if (closed_ || overflow_)
            return false;
        // Two bounds apply: limit_ messages, or kMaxQueuedBytes (4 << 20 = 4194304) bytes.
        if (out_.size() >= limit_ || queuedBytes_ + message.size() > kMaxQueuedBytes) {
            // Not keeping up: dropped rather than let it hold the readers or the other clients
            // back; it resumes from its last seq when it comes back.
            overflow_ = true;
            Debug("client %s does not keep up (%zu messages waiting): disconnected",
                  client_ ? client_->Identity().c_str() : "?", out_.size());
            // Close is posted instead of called because Queue runs inside the client's own send.
            // Closing now would reset client_ while its method is still on the stack.
            boost::asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
            return false;
        }
        message += '\n';
        // The direct write is tried only when nothing is queued or being written. Otherwise this
        // message would overtake earlier ones.
        if (!writing_ && out_.empty()) {
            // Straight into the kernel's buffer when it has room: only what a client leaves
            // unread waits in the queue (and counts against its bound).
            boost::system::error_code ec;
            size_t n = socket_.write_some(boost::asio::buffer(message), ec);
            if (!ec && n == message.size())
                return true;
            // On a partial write only the unsent tail is queued. On an error the whole message is
            // queued, and the asynchronous write reports the error.
            if (!ec)
                message.erase(0, n);
            // An error shows again on the asynchronous write, which closes the session.
        }
        queuedBytes_ += message.size();
        out_.push_back(std::move(message));
        Flush();
        return true;
    }

    // Only one async_write runs at a time. It gathers up to 64 queued messages into buffers_, a
    // member so the buffer sequence outlives the call. Entries stay in out_ until the write
    // completes. Queue's push_back on the deque leaves existing elements in place, so the buffers
    // stay valid.
    void Flush()
    {
        if (writing_ || out_.empty() || closed_)
            return;
        writing_ = true;
        size_t count = std::min<size_t>(out_.size(), 64);
        buffers_.clear();
        for (size_t i = 0; i < count; ++i)
            buffers_.push_back(boost::asio::buffer(out_[i]));
        // Exactly `count` entries are popped, the ones this write covered. Messages queued
        // meanwhile are left for the next Flush.
        boost::asio::async_write(socket_, buffers_, [self = shared_from_this(), count](boost::system::error_code ec, size_t) {
            self->writing_ = false;
            if (self->closed_)
                return;
            if (ec) {
                self->Close();
                return;
            }
            for (size_t i = 0; i < count; ++i) {
                self->queuedBytes_ -= self->out_.front().size();
                self->out_.pop_front();
            }
            if (self->out_.empty() && self->closing_) {
                self->Close();
                return;
            }
            self->Flush();
        });
    }

    UnixServer *server_;
    // The fields below hold: buf_, one read's worth of bytes; partial_, the unfinished line; out_,
    // pending lines with their '\n'; queuedBytes_, the sum of out_ sizes; and limit_, replaced in
    // Start from the client queue setting.
    stream_protocol::socket socket_;
    std::unique_ptr<Client> client_;
    std::array<char, 16384> buf_{};
    std::string partial_;
    std::deque<std::string> out_;
    std::vector<boost::asio::const_buffer> buffers_;
    size_t queuedBytes_ = 0;
    size_t limit_ = 10000;
    bool writing_ = false, closing_ = false, closed_ = false, overflow_ = false;
};

// Steps run in this order: check the path length (sun_path needs room for the terminator), check
// any existing file with lstat (so a symlink counts as "not a socket"), create the parent
// directory, bind, set mode and group, then listen.
UnixServer::UnixServer(Service &service, const std::string &path, const std::string &group)
    : service_(service), listener_(service.Io(), "socket")
{
    auto &acceptor = listener_.Socket();
    if (path.size() >= sizeof(sockaddr_un::sun_path))
        throw SocketError(path, "the path is too long");
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw SocketError(path, "exists and is not a socket");
        if (SomeoneListens(path))
            throw SocketError(path, "another daemon is listening on it");
        ::unlink(path.c_str()); // left behind by a daemon that ended without cleaning up
    }
    // Only the last directory level is created, with mode 0755. Examples: "/run/tb/sock" gives
    // "/run/tb"; "sock" and "/sock" both give "", so no mkdir is done.
    std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
    if (!dir.empty() && ::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        throw SocketError(path, "cannot make its directory", errno);
    acceptor.open(stream_protocol());
    // Made without access for others from the start, not just after a chmod.
    mode_t old = ::umask(0117);
    boost::system::error_code ec;
    acceptor.bind(stream_protocol::endpoint(path), ec);
    ::umask(old);
    if (ec)
        throw SocketError(path, "cannot bind: " + ec.message());
    // path_ is set only after a successful bind, so Close unlinks only a file this object created.
    // A failed chmod is only logged.
    path_ = path;
    if (::chmod(path.c_str(), 0660) != 0)
        Log("socket %s: chmod: %s", path.c_str(), std::strerror(errno));
    if (!group.empty()) {
        std::vector<char> buf(16384);
        struct group gr {}, *found = nullptr;
        // If the group lookup fails or finds no group, the socket keeps the daemon's group. chown
        // with uid -1 leaves the owner unchanged.
        if (::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found) == 0 && found) {
            if (::chown(path.c_str(), static_cast<uid_t>(-1), found->gr_gid) != 0)
                Log("socket %s: cannot give it to group %s: %s", path.c_str(), group.c_str(), std::strerror(errno));
        } else {
            Debug("socket %s: no group %s, the socket keeps the daemon's group", path.c_str(), group.c_str());
        }
    }
    acceptor.listen(SOMAXCONN, ec);
    if (ec)
        throw SocketError(path, "cannot listen: " + ec.message());
    Log("listening on %s", path.c_str());
    Accept();
}

UnixServer::UnixServer(Service &service, int listeningFd) : service_(service), listener_(service.Io(), "socket")
{
    // The descriptor is adopted as is. path_ stays empty, so Close unlinks nothing.
    listener_.Socket().assign(stream_protocol(), listeningFd);
    Log("listening on the Unix socket from systemd");
    Accept();
}

UnixServer::~UnixServer() { Close(); }

void UnixServer::Close()
{
    // Calling Close again does nothing. The destructor calls it too.
    if (closed_)
        return;
    closed_ = true;
    listener_.Stop();
    if (!path_.empty())
        ::unlink(path_.c_str());
    sessions_.CloseAll();
}

void UnixServer::Accept()
{
    listener_.Start([this](stream_protocol::socket socket) {
        ucred cred{};
        socklen_t len = sizeof cred;
        // Without peer credentials the connection is dropped: the socket is destroyed when this
        // handler returns.
        if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            Log("socket: no peer credentials: %s", std::strerror(errno));
            return;
        }
        auto s = std::make_shared<UnixSession>(*this, std::move(socket));
        // The session joins the set before Start, so the set already holds it by the time any of
        // its handlers can run and call Gone.
        sessions_.Add(s);
        s->Start(Peer::FromCredentials(cred.uid, cred.gid, cred.pid));
    });
}

} // namespace tb::service
