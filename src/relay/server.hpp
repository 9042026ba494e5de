#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>

#include "config.hpp"
#include "io/socket_io.hpp"
#include "listing.hpp"
#include "log.hpp"
#include "metrics.hpp"
#include "presence.hpp"
#include "registry.hpp"
#include "routes.hpp"
#include "shared.hpp"
#include "store.hpp"

namespace ambly::relay {

class Listener;
class MemoryReturn;
class Poller;
class RedisPresence;
class RingLoop;

// One relay process, assembled: the listener with its HTTP and WebSocket sessions on the socket path
// the configuration chose, the registry with its presence (in memory, or shared with other
// processes through Redis), the routes and the store.
class Server : private BatchEnd {
public:
    // Opens the store in `data_dir` and binds the address; throws on either failure. What the
    // relay has to say goes to `log`.
    Server(boost::asio::io_context& io, const Config& config, const std::filesystem::path& data_dir, Logger log);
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
    // The lists a batch of socket events changed go out at its end (Registry::hold_peers).
    void hold() override { registry_.hold_peers(); }
    void release() override { registry_.release_peers(); }
    void forget_old();
    void choose_socket_io();

    boost::asio::io_context& io_;
    Config config_;
    Logger log_;
    Store store_;
    Metrics metrics_;
    std::unique_ptr<ListingRule> rule_;   // office and network, with places when configured
    std::unique_ptr<Presence> presence_;  // in memory, or shared through Redis when configured
    RedisPresence* redis_ = nullptr;      // presence_, when it is shared
    Registry registry_;
    Routes routes_;
    Shared shared_;
    std::string socket_io_;
    std::shared_ptr<Poller> poller_;  // the WebSocket sockets' readiness (made with the first one)
    std::shared_ptr<RingLoop> ring_;  // their reads and writes instead, where io_uring serves
    std::shared_ptr<Listener> listener_;
    std::unique_ptr<MemoryReturn> memory_;
    boost::asio::steady_timer cleanup_;
    boost::asio::steady_timer grace_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // a posted flush of the lists runs only while it is
};

}  // namespace ambly::relay
