#include "hook_listener.hpp"

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>

#include "agent_request.hpp"
#include "hook_socket.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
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
    HookListenerSettings settings{hook_port(env), developer_mode(env), std::nullopt};
    if (auto dir = env.text("XDG_RUNTIME_DIR"); dir && !dir->empty()) settings.runtime_dir = std::move(*dir);
    return settings;
}

std::optional<std::string> hook_program_path() {
#ifdef __linux__
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    const auto program = self.parent_path() / "ambly-hook";
    if (::access(program.c_str(), X_OK) != 0) return std::nullopt;
    return program.string();
#else
    return std::nullopt;
#endif
}

struct HookListener::Caller {
    explicit Caller(asio::io_context& io) : socket(io), deadline(io) {}
    // TCP and local callers alike.
    asio::generic::stream_protocol::socket socket;
    asio::steady_timer deadline;
    std::array<char, kHookRequestLimit> buffer;
    std::size_t have = 0;
    bool answered = false;
    // Its place among the callers in hand, while it is there.
    std::list<std::shared_ptr<Caller>>::iterator place;
};

HookListener::HookListener(HookListenerSettings settings, std::string token, std::shared_ptr<EventSink> sink)
    : settings_(std::move(settings)),
      token_(std::move(token)),
      sink_(std::move(sink)),
      acceptor_(io_),
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
      local_acceptor_(io_)
#endif
{
}

HookListener::~HookListener() {
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
    if (!socket_path_.empty()) {
        boost::system::error_code ignored;
        local_acceptor_.close(ignored);
        ::unlink(socket_path_.c_str());
    }
#endif
}

void HookListener::open_socket([[maybe_unused]] const std::string& runtime_dir, [[maybe_unused]] std::ostream& err) {
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
    // Only a folder of the user's own that nobody else may enter: there nobody else can reach the
    // socket, nor put one of theirs in its place.
    struct stat folder {};
    if (::lstat(runtime_dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != ::geteuid() ||
        (folder.st_mode & 0077) != 0) {
        err << "ambly: " << runtime_dir << " is not a runtime folder of this user's alone; hooks use the port\n"
            << std::flush;
        return;
    }
    const std::string path = runtime_dir + "/" + std::string(kHookSocketName);
    using local = asio::local::stream_protocol;
    boost::system::error_code ec;
    struct stat there {};
    if (::lstat(path.c_str(), &there) == 0) {
        if (!S_ISSOCK(there.st_mode)) {
            err << "ambly: " << path << " is not a socket; hooks use the port\n" << std::flush;
            return;
        }
        // One that answers belongs to a running listener; one that does not was left by a run
        // that ended without removing it.
        local::socket probe(io_);
        probe.connect(local::endpoint(path), ec);
        if (!ec) {
            err << "ambly: another listener holds " << path << "; hooks use the port\n" << std::flush;
            return;
        }
        ::unlink(path.c_str());
    }
    local_acceptor_.open(local(), ec);
    if (!ec) keep_from_children(local_acceptor_);
    if (!ec) local_acceptor_.bind(local::endpoint(path), ec);
    if (!ec && ::chmod(path.c_str(), 0600) != 0)
        ec = boost::system::error_code(errno, boost::system::system_category());
    if (!ec) local_acceptor_.listen(kListenBacklog, ec);
    if (ec) {
        err << "ambly: " << path << " could not be opened (" << ec.message() << "); hooks use the port\n" << std::flush;
        boost::system::error_code ignored;
        if (local_acceptor_.is_open()) {
            local_acceptor_.close(ignored);
            ::unlink(path.c_str());
        }
        return;
    }
    socket_path_ = path;
#endif
}

std::unique_ptr<HookListener> HookListener::bind(const HookListenerSettings& settings, std::string token,
                                                 std::shared_ptr<EventSink> sink, std::ostream& err,
                                                 std::string* problem) {
    std::unique_ptr<HookListener> listener(new HookListener(settings, std::move(token), std::move(sink)));
    if (settings.runtime_dir) listener->open_socket(*settings.runtime_dir, err);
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
        boost::system::error_code ignored;
        acceptor.close(ignored);
        if (!listener->socket_path_.empty()) {
            // The hook program reaches the socket; only entries from before it need the port.
            err << "ambly: port " << settings.port << " busy, agent hooks use " << listener->socket_path_ << " only\n"
                << std::flush;
            return listener;
        }
        err << "ambly: port " << settings.port << " busy, agent hooks disabled\n" << std::flush;
        if (problem) *problem = hook_port_problem(settings.port, ec);
        return nullptr;
    }
    listener->port_ = acceptor.local_endpoint(ec).port();
    return listener;
}

void HookListener::serve() {
    if (acceptor_.is_open()) accept_next(acceptor_);
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
    if (local_acceptor_.is_open()) accept_next(local_acceptor_);
#endif
    io_.run();
    // What stop() left behind: callers in hand are dropped unanswered.
    callers_.clear();
}

void HookListener::stop() {
    stopping_.store(true);
    io_.stop();
}

template <typename Acceptor>
void HookListener::accept_next(Acceptor& acceptor) {
    auto caller = std::make_shared<Caller>(io_);
    acceptor.async_accept(caller->socket, [this, caller, &acceptor](const boost::system::error_code& ec) {
        if (ec) {
            if (ec == asio::error::operation_aborted || stopping_.load()) return;
            // Out of descriptors, or a connection that went before it was taken: try again soon.
            // (A timer of its own per call: both acceptors may be waiting at once.)
            auto retry = std::make_shared<asio::steady_timer>(io_, kAcceptRetry);
            retry->async_wait([this, retry, &acceptor](const boost::system::error_code& wait) {
                if (!wait) accept_next(acceptor);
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
        accept_next(acceptor);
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
    // Closed at once, not shut down first: the caller sees the end only once the descriptor is gone.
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
