#include "listener.hpp"

namespace ambly::relay {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

ClientAddress address_of(const Socket& socket, int v6_prefix) {
    boost::system::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    return classify(ec ? net::ip::address() : peer.address(), v6_prefix);
}

// Closes the oldest connection in `waiting` to make room; false when there is none.
bool evict_oldest(std::list<HttpSession*>& waiting) {
    if (waiting.empty()) return false;
    waiting.front()->evict();
    return true;
}

}  // namespace

Listener::Listener(Shared& shared, const tcp::endpoint& endpoint)
    : shared_(shared), acceptor_(shared.io.get_executor()), retry_(shared.io) {
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(net::socket_base::max_listen_connections);
}

void Listener::stop() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
}

void Listener::accept_next() {
    acceptor_.async_accept([self = shared_from_this()](boost::beast::error_code ec, Socket socket) {
        self->on_accept(ec, std::move(socket));
    });
}

void Listener::on_accept(boost::beast::error_code ec, Socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
        retry_.expires_after(std::chrono::milliseconds(200));
        retry_.async_wait([self = shared_from_this()](boost::beast::error_code wait_ec) {
            if (!wait_ec) self->accept_next();
        });
        return;
    }
    ClientAddress from = address_of(socket, shared_.limits.ipv6_prefix);
    // Before the upgrade an address holds at most its share of connections too, so idle ones from
    // one address cannot fill the table. The trusted proxy speaks for everyone: its connections
    // count towards the client a request names, and those still waiting for one have a bound of
    // their own, the oldest making room.
    const bool proxy = !shared_.trusted_proxy.empty() && from.exact == shared_.trusted_proxy;
    const auto held = shared_.http_by_address.find(from.key);
    if (!proxy && held != shared_.http_by_address.end() && held->second >= shared_.limits.max_connections_per_address) {
        shared_.metrics.closes["connection_limit"]++;
        return accept_next();
    }
    if (proxy && shared_.proxy_awaiting.size() >= shared_.limits.max_proxy_waiting)
        evict_oldest(shared_.proxy_awaiting);
    // At the ceiling, idle strangers from many addresses make room for the newcomer rather than
    // keep it out: the oldest connection still on its first request goes, else the oldest kept
    // alive between requests. Upgraded sockets and requests being read or answered stay.
    const std::size_t ceiling = shared_.limits.max_connections + shared_.limits.max_connections / 10 + 64;
    if (shared_.open.size() >= ceiling && !evict_oldest(shared_.awaiting_first) &&
        !evict_oldest(shared_.awaiting_next)) {
        shared_.metrics.closes["connection_limit"]++;
        return accept_next();
    }
    boost::system::error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    std::make_shared<HttpSession>(std::move(socket), shared_, std::move(from), proxy)->run();
    accept_next();
}

}  // namespace ambly::relay
