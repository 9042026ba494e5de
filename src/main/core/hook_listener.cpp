#include "hook_listener.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "agent_request.hpp"

namespace ambly {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kRequestBuffer = 1024;
constexpr int kReceiveTimeoutMs = 500;
constexpr int kListenBacklog = 128;

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// A failure leaves the receive without a limit, which only a silent client would notice.
void set_receive_timeout(int fd) {
    const timeval timeout{kReceiveTimeoutMs / 1000, (kReceiveTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

}  // namespace

std::uint16_t hook_port(const Environment& env) {
    const auto value = env.text("AMBLY_PORT");
    if (!value) return DEFAULT_HOOK_PORT;
    return parse_port(*value).value_or(DEFAULT_HOOK_PORT);
}

bool developer_mode(const Environment& env) { return env.text("AMBLY_DEV").has_value(); }

HookListenerSettings hook_listener_settings(const Environment& env) {
    return HookListenerSettings{hook_port(env), developer_mode(env)};
}

HookListener::HookListener(HookListenerSettings settings, std::string token, std::shared_ptr<EventSink> sink)
    : settings_(settings), token_(std::move(token)), sink_(std::move(sink)), acceptor_(io_) {}

std::unique_ptr<HookListener> HookListener::bind(const HookListenerSettings& settings, std::string token,
                                                 std::shared_ptr<EventSink> sink, std::ostream& err) {
    std::unique_ptr<HookListener> listener(new HookListener(settings, std::move(token), std::move(sink)));
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), settings.port);
    boost::system::error_code ec;
    auto& acceptor = listener->acceptor_;
    acceptor.open(endpoint.protocol(), ec);
    // Lets a restarted host bind again while the previous run's closed connections linger in
    // TIME_WAIT; on Linux it never lets two live listeners share the port.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(kListenBacklog, ec);

    if (ec) {
        err << "ambly: port " << settings.port << " busy, agent hooks disabled\n" << std::flush;
        return nullptr;
    }
    listener->port_ = acceptor.local_endpoint(ec).port();
    return listener;
}

void HookListener::serve() {
    while (!stopping_.load()) {
        const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (stopping_.load()) {
            ::close(fd);
            break;
        }
        serve_connection(fd);
    }
}

void HookListener::stop() {
    stopping_.store(true);
    // Wake the blocking accept with a connection of our own.
    asio::io_context io;
    tcp::socket wake(io);
    boost::system::error_code ec;
    wake.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_), ec);
}

// Each connection is served on its bare descriptor rather than an Asio socket: Asio's synchronous
// receive meets the time-out's EAGAIN by polling with no limit, so a silent client would hold the
// listener for good, and every Asio socket is registered with (and removed from) its reactor, two
// system calls per connection that cost about a tenth of the throughput.
void HookListener::serve_connection(int fd) {
    // Set per connection: on the listening socket Linux would also apply it to accept, waking the
    // idle listener twice a second.
    set_receive_timeout(fd);

    char buffer[kRequestBuffer] = {};
    ssize_t received;
    do {
        received = ::recv(fd, buffer, sizeof buffer, 0);
    } while (received < 0 && errno == EINTR);
    handle_request(std::string_view(buffer, received > 0 ? static_cast<std::size_t>(received) : 0));

    std::string_view rest = kHookReply;
    while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

void HookListener::handle_request(std::string_view received) {
    const auto event = hook_event(received, token_, settings_.developer_mode);
    if (!event) return;
    try {
        sink_->emit(event->name, event->payload);
    } catch (...) {
        // Nobody is there to tell; the hook has its answer either way.
    }
}

void hook_listener(std::shared_ptr<EventSink> sink, std::string token) {
    const auto listener = HookListener::bind(hook_listener_settings(ProcessEnvironment{}), std::move(token),
                                             std::move(sink), std::cerr);
    if (listener) listener->serve();
}

}  // namespace ambly
