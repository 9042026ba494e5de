#include "server.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "io/epoll_socket.hpp"
#include "io/ring_socket.hpp"
#include "listener.hpp"
#include "memory_return.hpp"
#include "places/places_rule.hpp"
#include "redis/redis_presence.hpp"
#include "ws_session.hpp"

namespace ambly::relay {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

std::unique_ptr<Presence> make_presence(net::io_context& io, const Config& config, Metrics& metrics,
                                        const Logger& log) {
    if (config.redis.empty()) return std::make_unique<MemoryPresence>();
    return std::make_unique<RedisPresence>(io, parse_redis_url(config.redis), metrics, log);
}

}  // namespace

Server::Server(net::io_context& io, const Config& config, const std::filesystem::path& data_dir, Logger log)
    : io_(io),
      config_(config),
      log_(std::move(log)),
      store_(data_dir / "relay.db"),
      rule_(with_places(std::make_unique<OfficeAndNetworkRule>(), config.geo_db)),
      presence_(make_presence(io, config_, metrics_, log_)),
      redis_(dynamic_cast<RedisPresence*>(presence_.get())),
      registry_(*rule_, *presence_, metrics_, config_.limits),
      routes_(store_, metrics_, registry_, config_.limits, log_, config_.public_url),
      shared_{io, config_.limits, metrics_, registry_, routes_, config_.trusted_proxy, log_, false, {}, {}, {}, {}, {}},
      memory_(std::make_unique<MemoryReturn>(io)),
      cleanup_(io),
      grace_(io) {
    // The lists a turn of the event loop changed go out once, after it.
    registry_.defer_peers([this] {
        net::post(io_, [this, alive = std::weak_ptr<int>(alive_)] {
            if (!alive.expired()) registry_.flush();
        });
    });
    boost::system::error_code ec;
    const auto address = net::ip::make_address(config_.address, ec);
    if (ec) throw std::runtime_error("not an IP address: " + config_.address);
    try {
        listener_ = std::make_shared<Listener>(shared_, tcp::endpoint(address, config_.port));
    } catch (const boost::system::system_error& e) {
        throw std::runtime_error("cannot listen on " + config_.address + " port " + std::to_string(config_.port) +
                                 ": " + e.code().message());
    }
}

Server::~Server() {
    // The socket paths may outlive the server, held by sessions not yet let go.
    if (ring_) ring_->set_batch_end(nullptr);
    if (poller_) poller_->set_batch_end(nullptr);
}

tcp::endpoint Server::endpoint() const { return listener_->endpoint(); }

void Server::start() {
    choose_socket_io();
    shared_.memory = memory_.get();
    listener_->run();
    if (redis_) redis_->start();
    forget_old();
}

// io_uring where the kernel offers it (unless the configuration says epoll), else epoll; a
// configuration that insists on io_uring fails without it.
void Server::choose_socket_io() {
    std::string why;
    if (config_.socket_io == SocketIoChoice::epoll) {
        socket_io_ = "epoll (AMBLY_RELAY_IO=epoll)";
    } else if (auto ring = Uring::open(1024, &why)) {
        ring_ = std::make_shared<RingLoop>(io_, std::move(ring), log_);
        ring_->set_batch_end(this);
        socket_io_ = "io_uring";
    } else if (config_.socket_io == SocketIoChoice::io_uring) {
        throw std::runtime_error("AMBLY_RELAY_IO=io_uring, but " + why);
    } else {
        socket_io_ = "epoll (" + why + ")";
    }
    shared_.ws_session = [this](int fd, const ClientAddress& from) -> std::shared_ptr<WsSession> {
        if (ring_) return std::make_shared<WsSessionOn<RingSocket>>(shared_, from, fd, ring_);
        if (!poller_) {
            poller_ = std::make_shared<Poller>(io_);
            poller_->set_batch_end(this);
        }
        return std::make_shared<WsSessionOn<EpollSocket>>(shared_, from, fd, poller_);
    };
}

void Server::forget_old() {
    if (config_.limits.keep_days > 0) {
        try {
            store_.forget_before(utc_now_text(static_cast<long long>(config_.limits.keep_days) * 86400));
        } catch (const StoreError& e) {
            log_(LogLevel::error, std::string("clean-up failed: ") + e.what());
        }
    }
    cleanup_.expires_after(std::chrono::hours(1));
    cleanup_.async_wait([this](boost::system::error_code ec) {
        if (!ec && !shared_.stopping) forget_old();
    });
}

void Server::shutdown(std::chrono::milliseconds grace) {
    if (shared_.stopping) return;
    shared_.stopping = true;
    listener_->stop();
    cleanup_.cancel();
    memory_->stop();
    presence_->stop();
    std::vector<std::shared_ptr<Stoppable>> open;
    for (auto& [ptr, weak] : shared_.open)
        if (auto s = weak.lock()) open.push_back(std::move(s));
    for (auto& s : open) s->stop();
    if (shared_.open.empty()) return;
    shared_.drained = [this] { grace_.cancel(); };
    grace_.expires_after(grace);
    grace_.async_wait([this](boost::system::error_code ec) {
        if (ec) return;
        std::vector<std::shared_ptr<Stoppable>> left;
        for (auto& [ptr, weak] : shared_.open)
            if (auto s = weak.lock()) left.push_back(std::move(s));
        for (auto& s : left) s->kill();
    });
}

}  // namespace ambly::relay
