#include "lan_state.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "identity.hpp"

namespace ambly::lan {

namespace {

struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
};

// A TCP listener on every IPv4 interface, on a port the system picks. Throws with the system's text.
Listener open_listener() {
    const auto fail = [](int fd) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        throw std::system_error(error, std::system_category());
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) fail(fd);
    if (::listen(fd, SOMAXCONN) < 0) fail(fd);
    socklen_t len = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) < 0) fail(fd);
    return {fd, ntohs(address.sin_port)};
}

}  // namespace

LanState::LanState(std::shared_ptr<EventSink> sink, DiscoveryFactory discovery, std::shared_ptr<const Environment> env,
                   LanLimits limits)
    : sink_(std::move(sink)), discovery_(std::move(discovery)), env_(std::move(env)), limits_(limits) {}

StartResult LanState::start() {
    std::lock_guard lock(mutex_);
    if (node_) return {node_->id, node_->name, std::nullopt};

    std::string name = player_name(*env_);
    std::string id = player_id_now();
    Listener listener;
    std::unique_ptr<Discovery> responder;
    try {
        listener = open_listener();
        responder = discovery_();
        responder->publish(ServiceAdvert{kServiceType, id, listener.port, {{"id", id}, {"name", name}}});
        responder->browse(kServiceType);
    } catch (const std::exception& e) {
        responder.reset();
        if (listener.fd >= 0) ::close(listener.fd);
        // The system's or the facility's own words, e.g. Avahi's "Daemon not running".
        return {"", "", std::string(e.what())};
    }
    auto node = std::make_shared<LanNode>(id, name, LanEvents(sink_), listener.fd, listener.port, std::move(responder),
                                          limits_);
    if (!node->start_threads()) {
        node->stop();
        return {"", "", std::string("failed to spawn thread")};
    }
    node_ = std::move(node);
    return {node_->id, node_->name, std::nullopt};
}

void LanState::connect(const std::string& conn, const std::string& peer_id) {
    std::lock_guard lock(mutex_);
    if (node_) node_->connect(conn, peer_id);
}

void LanState::send(const std::string& conn, const std::string& line) {
    std::lock_guard lock(mutex_);
    if (node_) node_->send(conn, line);
}

void LanState::close(const std::string& conn) {
    std::lock_guard lock(mutex_);
    if (node_) node_->close(conn);
}

std::vector<std::pair<std::string, std::string>> LanState::peers() {
    std::lock_guard lock(mutex_);
    return node_ ? node_->peers() : std::vector<std::pair<std::string, std::string>>{};
}

std::shared_ptr<LanNode> LanState::node() {
    std::lock_guard lock(mutex_);
    return node_;
}

void register_lan_commands(HostContext& ctx) {
    LanState& state = ctx.own<LanState>(ctx.events, system_discovery());
    CommandTable& table = ctx.commands;
    table.add("lan_start", {}, [&state](const Args&) {
        const StartResult r = state.start();
        if (r.error) return Reply::error(*r.error);
        return Reply(json::array({r.id, r.name}));
    });
    table.add("lan_connect", {{"conn", ArgType::Text}, {"peerId", ArgType::Text}}, [&state](const Args& a) {
        state.connect(a.text("conn"), a.text("peerId"));
        return Reply();
    });
    table.add("lan_send", {{"conn", ArgType::Text}, {"line", ArgType::Text}}, [&state](const Args& a) {
        state.send(a.text("conn"), a.text("line"));
        return Reply();
    });
    table.add("lan_close", {{"conn", ArgType::Text}}, [&state](const Args& a) {
        state.close(a.text("conn"));
        return Reply();
    });
    table.add("lan_peers", {}, [&state](const Args&) { return Reply(peers_payload(state.peers())); });
}

}  // namespace ambly::lan
