// tolvabadged: the reader service. One thread: the io_context runs the readers' message queue,
// the Unix socket, the HTTP/WebSocket listener, the signals and the retry timers.
#include "Config.h"
#include "Log.h"
#include "Service.h"
#include "UnixServer.h"
#include "WebServer.h"

#if TB_HAVE_MQTT
#include "mqtt/SiteBridge.h"
#endif

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sys/socket.h>

#if TB_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#ifndef TB_VERSION_TEXT
#define TB_VERSION_TEXT "unknown"
#endif

using namespace tb::service;

namespace {

// The sockets systemd hands over: a Unix stream socket and a TCP one, at most one each.
struct Activated {
    // -1 means systemd handed over no socket of that kind.
    int unixFd = -1, tcpFd = -1;
};

Activated TakeSystemdSockets()
{
    Activated a;
#if TB_HAVE_SYSTEMD
    // The argument 1 clears the LISTEN_* environment. Any descriptor that is a second Unix socket,
    // a second TCP socket or neither kind throws, and main turns that into exit status 1.
    int n = sd_listen_fds(1);
    for (int i = 0; i < n; ++i) {
        int fd = SD_LISTEN_FDS_START + i;
        if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) > 0 && a.unixFd < 0)
            a.unixFd = fd;
        else if (sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) > 0 && a.tcpFd < 0)
            a.tcpFd = fd;
        else
            throw std::runtime_error("socket activation: descriptor " + std::to_string(fd) +
                                     " is not a listening Unix or TCP stream socket this daemon can use");
    }
#endif
    return a;
}

void Notify(const char *state)
{
#if TB_HAVE_SYSTEMD
    // Without a notify socket in the environment, sd_notify sends nothing, so a daemon started by
    // hand runs the same way.
    sd_notify(0, state);
#else
    (void)state;
#endif
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    Settings settings;
    try {
        settings = LoadSettings(args);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tolvabadged: %s\n", e.what());
        // Status 2 for bad options and settings, kept apart from status 1 for failures while
        // starting.
        return 2;
    }
    if (settings.showHelp) {
        std::cout << UsageText();
        return 0;
    }
    if (settings.showVersion) {
        std::cout << "tolvabadged " TB_VERSION_TEXT "\n";
        return 0;
    }
    // Ignored so that writing to a peer that has gone returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    // The concurrency hint 1 matches the single thread that runs io.run().
    boost::asio::io_context io(1);
    std::optional<Service> service;
    std::unique_ptr<UnixServer> unixServer;
    std::unique_ptr<WebServer> webServer;
    try {
        Activated act = TakeSystemdSockets();
        service.emplace(io, settings);
        // A socket from systemd takes precedence over the configured path or listen address.
        if (act.unixFd >= 0)
            unixServer = std::make_unique<UnixServer>(*service, act.unixFd);
        else if (!settings.socket.empty())
            unixServer = std::make_unique<UnixServer>(*service, settings.socket, settings.socketGroup);
        if (act.tcpFd >= 0)
            webServer = std::make_unique<WebServer>(*service, act.tcpFd);
        else if (settings.listen)
            webServer = std::make_unique<WebServer>(*service, settings.listenAddress);
#if TB_HAVE_MQTT
        std::string error;
        auto site = SiteBridge::Create(*service, error);
        // A SiteBridge without a URL comes back with an empty error and is added anyway, so that a
        // later reload can start the bridge.
        if (!error.empty())
            throw std::runtime_error("site bridge: " + error);
        if (site)
            service->AddExtension(std::move(site));
#else
        // A build without MQTT refuses a configured url instead of silently ignoring it.
        if (settings.ini.get_optional<std::string>(boost::property_tree::ptree::path_type("mqtt/url", '/')))
            throw std::runtime_error("[mqtt] url= is set, but this tolvabadged was built without the site bridge "
                                     "(libmosquitto-dev missing at build time)");
#endif
        service->Start();
    } catch (const std::exception &e) {
        Log("%s", e.what());
        // The servers hold the service, so they are destroyed before it; the same order holds at
        // the normal exit below.
        webServer.reset();
        unixServer.reset();
        service.reset();
        return 1;
    }

    boost::asio::signal_set signals(io, SIGHUP, SIGTERM, SIGINT);
    // Held in a std::function so the handler can re-arm itself with signals.async_wait(onSignal).
    std::function<void(const boost::system::error_code &, int)> onSignal;
    onSignal = [&](const boost::system::error_code &ec, int sig) {
        // An error code arrives when the wait is cancelled, for example when the signal_set is
        // destroyed.
        if (ec)
            return;
        if (sig == SIGHUP) {
            // RELOADING=1 and READY=1 surround the reload so systemd knows when it ends, whether
            // it succeeded or not.
            Notify("RELOADING=1");
            try {
                service->Reload(ReloadSettings(args));
                Log("configuration reloaded");
            } catch (const std::exception &e) {
                // A broken file leaves everything as it was.
                Log("reload refused, keeping the running configuration: %s", e.what());
            }
            Notify("READY=1");
            signals.async_wait(onSignal);
            return;
        }
        // SIGTERM and SIGINT do not re-arm the wait, so once the readers and connections are
        // closed the loop has no work left.
        Log("stopping (%s)", sig == SIGTERM ? "SIGTERM" : "SIGINT");
        Notify("STOPPING=1");
        // Readers first (their stopped events still reach the clients' queues), then the
        // connections; the io_context runs out of work and returns.
        service->Stop();
        if (webServer)
            webServer->Close();
        if (unixServer)
            unixServer->Close();
    };
    signals.async_wait(onSignal);
    Notify("READY=1");
    io.run();
    webServer.reset();
    unixServer.reset();
    service.reset();
    return 0;
}
