#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <list>
#include <memory>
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
};

// AMBLY_PORT as a plain decimal 0-65535 with an optional "+", else the default port.
std::uint16_t hook_port(const Environment& env);

// AMBLY_DEV present with a valid Unicode value (an empty one included).
bool developer_mode(const Environment& env);

HookListenerSettings hook_listener_settings(const Environment& env);

// Callers served side by side. A hook sends its request as soon as it is connected, so a caller
// past this many is taken by answering the oldest caller still in hand: silent callers cannot
// keep a real hook waiting, and what one caller holds stays bounded (one buffer of
// kHookRequestLimit bytes and one descriptor each).
inline constexpr std::size_t kHookCallerLimit = 32;

// The loopback endpoint the agents' hooks call: one thread serves up to kHookCallerLimit callers
// side by side, each with its own half second and at most kHookRequestLimit bytes read.
class HookListener {
public:
    // Binds 127.0.0.1 at the settings' port. On failure writes the port-busy line to `err`, puts
    // what the user is told in `problem` (when given) and gives nothing.
    static std::unique_ptr<HookListener> bind(const HookListenerSettings& settings, std::string token,
                                              std::shared_ptr<EventSink> sink, std::ostream& err,
                                              std::string* problem = nullptr);

    ~HookListener();

    // The bound port (the system's choice when the setting was 0).
    std::uint16_t port() const { return port_; }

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
    void accept_next();
    void read_more(const CallerPtr& caller);
    void answer(const CallerPtr& caller);

    HookListenerSettings settings_;
    std::string token_;
    std::shared_ptr<EventSink> sink_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    // Paces accepting again after the system refused a descriptor, rather than spinning.
    boost::asio::steady_timer accept_retry_;
    // Connected and not yet answered, oldest first (serve()'s thread only).
    std::list<CallerPtr> callers_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
};

// What the agents row says when the listener could not bind its port.
std::string hook_port_problem(std::uint16_t port, const boost::system::error_code& ec);

}  // namespace ambly
