#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "config.hpp"
#include "listing.hpp"
#include "metrics.hpp"
#include "presence.hpp"
#include "registry.hpp"
#include "routes.hpp"
#include "store.hpp"

namespace ambly::relay {

// Something the server can end at shutdown: an HTTP connection or a WebSocket session.
class Stoppable {
public:
    virtual ~Stoppable() = default;
    // Ends it politely (WebSocket: a close frame with "going away").
    virtual void stop() = 0;
    // Ends it now: the socket is closed under whatever is in progress.
    virtual void kill() = 0;
};

class Watch;
class Poller;
class RingLoop;

// What every connection of one server shares. Everything runs on the io_context's one thread.
struct Shared {
    boost::asio::io_context& io;
    const Limits& limits;
    Metrics& metrics;
    Registry& registry;
    Routes& routes;
    std::string trusted_proxy;  // exact address, or empty
    bool stopping = false;
    std::unordered_map<Stoppable*, std::weak_ptr<Stoppable>> open;  // every live connection
    std::unordered_map<std::string, std::size_t> sockets_by_address;  // WebSocket sessions per address key
    std::function<void()> drained;  // called when the last connection ends during shutdown
    std::shared_ptr<Watch> watch;   // the WebSocket sessions' deadlines (made with the first one)
    std::shared_ptr<Poller> poller;  // the WebSocket sockets' readiness (made with the first one)
    std::shared_ptr<RingLoop> ring;  // their reads and writes instead, where io_uring serves
    std::vector<char> scratch = std::vector<char>(64 * 1024);  // what a WebSocket read lands in

    void forget(Stoppable* connection) {
        open.erase(connection);
        if (stopping && open.empty() && drained) drained();
    }
};

class Listener;
class RedisPresence;

// One relay process: the listener, the registry with its presence (in memory, or shared with other
// processes through Redis), the routes and the store.
class Server {
public:
    // Opens the store in `data_dir` and binds the address; throws on either failure.
    Server(boost::asio::io_context& io, const Config& config, const std::filesystem::path& data_dir);
    ~Server();

    boost::asio::ip::tcp::endpoint endpoint() const;
    // Starts accepting and the daily clean-up of old feedback.
    void start();
    // How the WebSocket sockets are read and written, once started: "io_uring", or "epoll (why)".
    const std::string& socket_io() const { return socket_io_; }
    // Stops accepting and closes every socket ("going away" for WebSocket clients); the io_context
    // runs out of work once they are gone; those still open after `grace` are cut off.
    void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

private:
    void forget_old();

    boost::asio::io_context& io_;
    Config config_;
    Store store_;
    Metrics metrics_;
    std::unique_ptr<ListingRule> rule_;  // office and network, with places when configured
    std::unique_ptr<Presence> presence_;  // in memory, or shared through Redis when configured
    RedisPresence* redis_ = nullptr;        // presence_, when it is shared
    Registry registry_;
    Routes routes_;
    Shared shared_;
    std::string socket_io_;
    std::shared_ptr<Listener> listener_;
    boost::asio::steady_timer cleanup_;
    boost::asio::steady_timer grace_;
};

}  // namespace ambly::relay
