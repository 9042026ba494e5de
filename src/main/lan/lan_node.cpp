#include "lan_node.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "core/unicode_text.hpp"
#include "line_reader.hpp"

namespace ambly::lan {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Lines go out as soon as they are written; a failure only costs latency.
void no_delay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A TCP connection to `address`:`port` within `limit`; the connected (blocking) socket, or -1.
int connect_within(const boost::asio::ip::address& address, std::uint16_t port, std::chrono::milliseconds limit) {
    // IPv6 with flow information 0 and scope id 0, as the responder reported the address.
    const boost::asio::ip::tcp::endpoint endpoint(address, port);
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
    if (rc < 0 && errno == EINPROGRESS) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready > 0) {
                int error = 0;
                socklen_t len = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
                if (error == 0) rc = 0;
            }
            break;
        }
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The caller's player id from an opening line {"hello": id}; nothing when the line is not one.
std::optional<std::string> opening_line_id(std::string_view line) {
    const json value = json::parse(trim_white_space(line), nullptr, false);
    if (!value.is_object()) return std::nullopt;
    const auto hello = value.find("hello");
    if (hello == value.end() || !hello->is_string()) return std::nullopt;
    return hello->get<std::string>();
}

}  // namespace

LanNode::LanNode(std::string id_, std::string name_, LanEvents events, int listener, std::uint16_t port,
                 std::unique_ptr<Discovery> responder, LanLimits limits)
    : id(std::move(id_)),
      name(std::move(name_)),
      events_(std::move(events)),
      listener_(listener),
      port_(port),
      responder_(std::move(responder)),
      limits_(limits) {}

LanNode::~LanNode() { ::close(listener_); }

bool LanNode::start_threads() {
    try {
        std::thread([self = shared_from_this()] { self->browse_loop(); }).detach();
        std::thread([self = shared_from_this()] { self->accept_loop(); }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// ---- presence

void LanNode::browse_loop() {
    while (const auto event = responder_->next_event()) handle_discovery(*event);
}

void LanNode::handle_discovery(const DiscoveryEvent& event) {
    if (event.kind == DiscoveryEvent::Kind::Resolved) {
        const auto peer_id = event.property("id");
        // Without an id it is nobody we can name; with ours it is our own advertisement.
        if (!peer_id || *peer_id == id) return;
        LanPeer peer{event.property("name").value_or("Player"), event.addrs, event.port, event.fullname};
        {
            std::lock_guard lock(peers_mutex_);
            peers_[*peer_id] = std::move(peer);
        }
    } else {
        std::lock_guard lock(peers_mutex_);
        std::erase_if(peers_, [&](const auto& entry) { return entry.second.fullname == event.fullname; });
    }
    publish_roster();
}

void LanNode::publish_roster() {
    std::vector<std::pair<std::string, std::string>> roster;
    {
        std::lock_guard lock(peers_mutex_);
        for (const auto& [peer_id, peer] : peers_) roster.emplace_back(peer_id, peer.name);
    }
    events_.peers(roster);
}

// ---- links: inbound

void LanNode::accept_loop() {
    while (!stopping_.load()) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_.load()) break;
            // Out of descriptors or memory: give the system a moment instead of spinning.
            if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // Callers that have not said who they are yet are bounded; the rest are turned away.
        if (awaiting_.fetch_add(1) >= limits_.max_awaiting_opening) {
            awaiting_.fetch_sub(1);
            ::close(fd);
            continue;
        }
        try {
            std::thread([self = shared_from_this(), fd] { self->inbound(fd); }).detach();
        } catch (const std::system_error&) {
            awaiting_.fetch_sub(1);
            ::close(fd);
        }
    }
}

void LanNode::inbound(int fd) {
    no_delay(fd);
    LineReader reader(fd);
    std::string line;
    const auto status =
        reader.read_line(line, limits_.max_opening_line, Clock::now() + limits_.opening_line_timeout);
    awaiting_.fetch_sub(1);
    const auto caller = status == LineReader::Status::Line ? opening_line_id(line) : std::nullopt;
    if (!caller) {
        ::close(fd);
        return;
    }
    auto connection = std::make_shared<Connection>(fd, limits_);
    if (!connection->start_writer()) return;

    const std::string conn = "in" + std::to_string(next_inbound_.fetch_add(1));
    std::shared_ptr<Connection> replaced;
    {
        std::lock_guard lock(conns_mutex_);
        replaced = std::exchange(conns_[conn], Slot{nullptr, connection}).open;
    }
    if (replaced) replaced->abort();
    events_.inbound(conn, *caller);
    reader_loop(conn, connection, reader);
}

void LanNode::reader_loop(const std::string& conn, const std::shared_ptr<Connection>& connection,
                          LineReader& reader) {
    std::string line;
    while (reader.read_line(line, limits_.max_line) == LineReader::Status::Line) {
        if (line.empty()) continue;
        // After `lan_close` the page has let the link go; what still arrives is not delivered.
        if (connection->closing()) continue;
        events_.line(conn, line);
    }
    connection->reader_finished();
    {
        std::lock_guard lock(conns_mutex_);
        const auto it = conns_.find(conn);
        if (it != conns_.end() && it->second.open == connection) conns_.erase(it);
    }
    events_.closed(conn);
}

// ---- links: outbound

void LanNode::connect(const std::string& conn, const std::string& peer_id) {
    auto pending = std::make_shared<Pending>();
    std::shared_ptr<Connection> replaced;
    {
        std::lock_guard lock(conns_mutex_);
        replaced = std::exchange(conns_[conn], Slot{pending, nullptr}).open;
    }
    if (replaced) replaced->abort();
    try {
        std::thread([self = shared_from_this(), conn, peer_id, pending] {
            self->connect_thread(conn, peer_id, pending);
        }).detach();
    } catch (const std::system_error&) {
        {
            std::lock_guard lock(conns_mutex_);
            const auto it = conns_.find(conn);
            if (it != conns_.end() && it->second.pending == pending) conns_.erase(it);
        }
        events_.closed(conn);
    }
}

int LanNode::dial(const std::string& peer_id) {
    std::vector<boost::asio::ip::address> addrs;
    std::uint16_t port = 0;
    {
        std::lock_guard lock(peers_mutex_);
        const auto it = peers_.find(peer_id);
        if (it == peers_.end()) return -1;
        addrs = it->second.addrs;
        port = it->second.port;
    }
    // IPv4 first, each family in the roster's order.
    std::stable_partition(addrs.begin(), addrs.end(), [](const auto& a) { return a.is_v4(); });
    for (const auto& address : addrs) {
        if (stopping_.load()) break;
        const int fd = connect_within(address, port, limits_.connect_attempt);
        if (fd >= 0) return fd;
    }
    return -1;
}

void LanNode::connect_thread(std::string conn, std::string peer_id, std::shared_ptr<Pending> pending) {
    const int fd = dial(peer_id);
    if (fd < 0) {
        {
            std::lock_guard lock(conns_mutex_);
            const auto it = conns_.find(conn);
            if (it != conns_.end() && it->second.pending == pending) conns_.erase(it);
        }
        events_.closed(conn);
        return;
    }
    no_delay(fd);
    auto connection = std::make_shared<Connection>(fd, limits_);
    if (!connection->start_writer()) {
        {
            std::lock_guard lock(conns_mutex_);
            const auto it = conns_.find(conn);
            if (it != conns_.end() && it->second.pending == pending) conns_.erase(it);
        }
        events_.closed(conn);
        return;
    }
    connection->send(json{{"hello", id}}.dump() + "\n");
    {
        std::lock_guard lock(conns_mutex_);
        const auto it = conns_.find(conn);
        if (it == conns_.end() || it->second.pending != pending) {
            // Given up (`lan_close`) or taken over meanwhile: the page expects nothing more from it.
            connection->abort();
            return;
        }
        // Under the lock `lan_send` takes: the queue goes out before any later line.
        for (auto& text : pending->queue) connection->send(std::move(text));
        it->second = Slot{nullptr, connection};
    }
    LineReader reader(fd);
    reader_loop(conn, connection, reader);
}

void LanNode::send(const std::string& conn, const std::string& line) {
    std::string text = line;
    std::replace(text.begin(), text.end(), '\n', ' ');
    text += '\n';
    std::lock_guard lock(conns_mutex_);
    const auto it = conns_.find(conn);
    if (it == conns_.end()) return;
    if (it->second.pending) {
        it->second.pending->queue.push_back(std::move(text));
    } else {
        // Only queues (or hands the text to the socket without waiting): never blocks.
        it->second.open->send(std::move(text));
    }
}

void LanNode::close(const std::string& conn) {
    Slot slot;
    {
        std::lock_guard lock(conns_mutex_);
        const auto it = conns_.find(conn);
        if (it == conns_.end()) return;
        slot = std::move(it->second);
        conns_.erase(it);
    }
    // The reader reports "lan-closed" once the connection has ended.
    if (slot.open) slot.open->close();
}

void LanNode::stop() {
    stopping_.store(true);
    ::shutdown(listener_, SHUT_RDWR);
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(conns_mutex_);
        for (auto& [conn, slot] : conns_)
            if (slot.open) open.push_back(slot.open);
    }
    for (const auto& connection : open) connection->abort();
}

}  // namespace ambly::lan
