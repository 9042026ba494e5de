#include "hook_listener.hpp"

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <iostream>

#include "agent_request.hpp"

#ifndef _WIN32
#include <fcntl.h>
#endif

namespace ambly {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// How long one caller may take to send its request, counted from its connection, so a caller
// that trickles bytes is cut off like a silent one.
constexpr auto kReceiveTime = std::chrono::milliseconds(500);
constexpr int kListenBacklog = 128;
// After the system refused a descriptor (too many open), accepting waits this long.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

// Keeps a descriptor out of the programs the app starts (a child holding the listening socket would
// keep the port after the app quits). Windows sockets are not inherited unless asked for.
template <typename Socket>
void keep_from_children([[maybe_unused]] Socket& socket) {
#ifndef _WIN32
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
#endif
}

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

struct HookListener::Caller {
    explicit Caller(asio::io_context& io) : socket(io), deadline(io) {}
    tcp::socket socket;
    asio::steady_timer deadline;
    std::array<char, kHookRequestLimit> buffer;
    std::size_t have = 0;
    bool answered = false;
    // Its place among the callers in hand, while it is there.
    std::list<std::shared_ptr<Caller>>::iterator place;
};

HookListener::HookListener(HookListenerSettings settings, std::string token, std::shared_ptr<EventSink> sink)
    : settings_(settings), token_(std::move(token)), sink_(std::move(sink)), acceptor_(io_), accept_retry_(io_) {}

HookListener::~HookListener() = default;

std::unique_ptr<HookListener> HookListener::bind(const HookListenerSettings& settings, std::string token,
                                                 std::shared_ptr<EventSink> sink, std::ostream& err,
                                                 std::string* problem) {
    std::unique_ptr<HookListener> listener(new HookListener(settings, std::move(token), std::move(sink)));
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), settings.port);
    boost::system::error_code ec;
    auto& acceptor = listener->acceptor_;
    acceptor.open(endpoint.protocol(), ec);
    // Lets a restarted host bind again while the previous run's closed connections linger in
    // TIME_WAIT; on Linux it never lets two live listeners share the port.
    if (!ec) keep_from_children(acceptor);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(kListenBacklog, ec);

    if (ec) {
        err << "ambly: port " << settings.port << " busy, agent hooks disabled\n" << std::flush;
        if (problem) *problem = hook_port_problem(settings.port, ec);
        return nullptr;
    }
    listener->port_ = acceptor.local_endpoint(ec).port();
    return listener;
}

void HookListener::serve() {
    accept_next();
    io_.run();
    // What stop() left behind: callers in hand are dropped unanswered.
    callers_.clear();
}

void HookListener::stop() {
    stopping_.store(true);
    io_.stop();
}

void HookListener::accept_next() {
    auto caller = std::make_shared<Caller>(io_);
    acceptor_.async_accept(caller->socket, [this, caller](const boost::system::error_code& ec) {
        if (ec) {
            if (ec == asio::error::operation_aborted || stopping_.load()) return;
            // Out of descriptors, or a connection that went before it was taken: try again soon.
            accept_retry_.expires_after(kAcceptRetry);
            accept_retry_.async_wait([this](const boost::system::error_code& wait) {
                if (!wait) accept_next();
            });
            return;
        }
        keep_from_children(caller->socket);
        caller->place = callers_.insert(callers_.end(), caller);
        // Past the limit, the oldest caller is answered with what it has sent so far.
        if (callers_.size() > kHookCallerLimit) answer(callers_.front());
        caller->deadline.expires_after(kReceiveTime);
        caller->deadline.async_wait([this, caller](const boost::system::error_code& wait) {
            if (!wait) answer(caller);
        });
        read_more(caller);
        accept_next();
    });
}

void HookListener::read_more(const CallerPtr& caller) {
    auto room = asio::buffer(caller->buffer.data() + caller->have, caller->buffer.size() - caller->have);
    caller->socket.async_read_some(room, [this, caller](const boost::system::error_code& ec, std::size_t n) {
        if (caller->answered) return;  // by its deadline or the limit, while this was on its way
        caller->have += n;
        const std::string_view received(caller->buffer.data(), caller->have);
        if (ec || caller->have == caller->buffer.size() || request_complete(received)) {
            answer(caller);
            return;
        }
        read_more(caller);
    });
}

// Judges what the caller sent, answers and hangs up, once. The reply fits any fresh socket's send
// buffer, so the one write never waits.
void HookListener::answer(const CallerPtr& caller) {
    if (caller->answered) return;
    caller->answered = true;
    callers_.erase(caller->place);
    handle_request(std::string_view(caller->buffer.data(), caller->have));
    boost::system::error_code ignored;
    caller->socket.non_blocking(true, ignored);
    asio::write(caller->socket, asio::buffer(kHookReply), ignored);
    caller->socket.shutdown(tcp::socket::shutdown_send, ignored);
    caller->socket.close(ignored);
    caller->deadline.cancel();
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

std::string hook_port_problem(std::uint16_t port, const boost::system::error_code& ec) {
    const std::string head = "Agents can't reach Ambly: ";
    if (ec == asio::error::address_in_use)
        return head + "another program is using port " + std::to_string(port) + ". Close it and restart Ambly.";
    return head + "port " + std::to_string(port) + " could not be opened (" + ec.message() + ").";
}

}  // namespace ambly
