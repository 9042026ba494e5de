#pragma once

#include <atomic>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "environment.hpp"
#include "event_sink.hpp"

namespace ambly {

inline constexpr std::uint16_t DEFAULT_HOOK_PORT = 47821;

// The one answer every connection gets, whatever it asked.
inline constexpr std::string_view kHookReply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";

struct HookListenerSettings {
    std::uint16_t port = DEFAULT_HOOK_PORT;
    bool developer_mode = false;
    // The user's runtime folder ($XDG_RUNTIME_DIR), where the listener also takes calls on a socket
    // of its own (kHookSocketName) that only this user can reach; none: the TCP port alone.
    std::optional<std::string> runtime_dir;
};

// AMBLY_PORT as a plain decimal 0-65535 with an optional "+", else the default port.
std::uint16_t hook_port(const Environment& env);

// AMBLY_DEV present with a valid Unicode value (an empty one included).
bool developer_mode(const Environment& env);

HookListenerSettings hook_listener_settings(const Environment& env);

// The hook program (ambly-hook) beside the running executable, when it is there; the page writes
// it into the agents' hook entries.
std::optional<std::string> hook_program_path();

// Callers served side by side. A hook sends its request as soon as it is connected, so a caller
// past this many is taken by answering the oldest caller still in hand: silent callers cannot
// keep a real hook waiting, and what one caller holds stays bounded (one buffer of
// kHookRequestLimit bytes and one descriptor each).
inline constexpr std::size_t kHookCallerLimit = 32;

// The endpoints the agents' hooks call: 127.0.0.1 at the hook port (what curl-era entries call,
// and the hook program where no runtime folder is set) and, on POSIX, a socket in the user's own
// runtime folder (what the hook program calls first). One thread serves up to kHookCallerLimit
// callers of both side by side, each with its own half second and at most kHookRequestLimit bytes.
class HookListener {
public:
    // Opens the runtime folder's socket (when the settings name a folder that is the user's own,
    // mode 0700: never another's, where someone else could reach or replace it; a stale socket
    // there is removed first) and binds 127.0.0.1 at the settings' port. When the port cannot be
    // bound, writes the port-busy line to `err`; without the socket either, also puts what the user
    // is told in `problem` (when given) and gives nothing.
    static std::unique_ptr<HookListener> bind(const HookListenerSettings& settings, std::string token,
                                              std::shared_ptr<EventSink> sink, std::ostream& err,
                                              std::string* problem = nullptr);

    ~HookListener();

    // The bound port (the system's choice when the setting was 0); 0 when only the socket is open.
    std::uint16_t port() const { return port_; }

    // The runtime folder's socket, when it is open.
    const std::string& socket_path() const { return socket_path_; }

    // Serves callers until stop() is called.
    void serve();

    // Makes serve() return soon; callable from any thread. Callers still in hand are dropped.
    void stop();

    // Judges one received request and raises the event it calls for, if any.
    void handle_request(std::string_view received);

private:
    struct Caller;
    using CallerPtr = std::shared_ptr<Caller>;

    HookListener(HookListenerSettings settings, std::string token, std::shared_ptr<EventSink> sink);
    void open_socket(const std::string& runtime_dir, std::ostream& err);
    template <typename Acceptor>
    void accept_next(Acceptor& acceptor);
    void read_more(const CallerPtr& caller);
    void answer(const CallerPtr& caller);

    HookListenerSettings settings_;
    std::string token_;
    std::shared_ptr<EventSink> sink_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
    boost::asio::local::stream_protocol::acceptor local_acceptor_;
#endif
    std::string socket_path_;
    // Connected and not yet answered, oldest first (serve()'s thread only).
    std::list<CallerPtr> callers_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
};

// What the agents row says when the listener could not bind its port.
std::string hook_port_problem(std::uint16_t port, const boost::system::error_code& ec);

}  // namespace ambly
