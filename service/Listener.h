// What every server of the daemon does beside its own protocol: accept connections on its
// listening socket until it closes, hold each session while it lives, and close them all at stop.
#pragma once

#include "Log.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace tb::service {

// Accepts on a listening socket until Stop. A failed accept (out of descriptors or the like) is
// logged and tried again 200 ms later rather than spun on.
template <class Acceptor> class Listener {
public:
    using Connection = typename Acceptor::protocol_type::socket;

    // name prefixes the log line of a failed accept ("socket: accept: ...").
    Listener(boost::asio::io_context &io, const char *name) : acceptor_(io), retry_(io), name_(name) {}
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // The listening socket, to open, bind and listen on (or to assign) before Start.
    Acceptor &Socket() { return acceptor_; }

    // Hands every accepted connection to accepted, until Stop.
    void Start(std::function<void(Connection)> accepted)
    {
        accepted_ = std::move(accepted);
        Accept();
    }

    void Stop()
    {
        if (stopped_)
            return;
        stopped_ = true;
        boost::system::error_code ec;
        acceptor_.close(ec);
        retry_.cancel();
    }

private:
    void Accept()
    {
        acceptor_.async_accept([this](boost::system::error_code ec, Connection socket) {
            if (stopped_ || ec == boost::asio::error::operation_aborted)
                return;
            if (!ec) {
                accepted_(std::move(socket));
                Accept();
                return;
            }
            Log("%s: accept: %s", name_, ec.message().c_str());
            retry_.expires_after(std::chrono::milliseconds(200));
            retry_.async_wait([this](boost::system::error_code e) {
                if (!e && !stopped_)
                    Accept();
            });
        });
    }

    Acceptor acceptor_;
    boost::asio::steady_timer retry_;
    const char *name_;
    std::function<void(Connection)> accepted_;
    bool stopped_ = false;
};

// The sessions a server holds: each is kept alive here until it reports itself gone.
template <class Session> class SessionSet {
public:
    void Add(std::shared_ptr<Session> s)
    {
        Session *key = s.get();
        sessions_.emplace(key, std::move(s));
    }
    void Forget(Session *s) { sessions_.erase(s); }
    // Closes every session (each forgets itself as it closes) and drops them all.
    void CloseAll()
    {
        auto sessions = sessions_;
        for (auto &entry : sessions)
            entry.second->Close();
        sessions_.clear();
    }

private:
    std::map<Session *, std::shared_ptr<Session>> sessions_;
};

} // namespace tb::service
