#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "options.hpp"
#include "report.hpp"

namespace ambly::loadgen {

// One bare WebSocket client of the relay.
struct Client {
    explicit Client(boost::asio::io_context& io) : sock(io) {}

    int index = 0;
    std::string id, office, target;
    std::string fwd_prefix;  // {"t":"fwd","to":TARGET,"cid":"bench","data":{"t":"x","s":
    boost::asio::ip::tcp::socket sock;
    enum class State { connecting, upgrading, open, closed } state = State::connecting;
    bool listed = false;       // got a "peers" since its "hello"
    bool sees_target = false;  // its last "peers" lists its target
    bool failed = false;       // closed (for whatever reason)
    bool settled = false;      // listed or closed: no longer counts as in flight
    bool closing = false;      // sent its close frame
    bool read_armed = false;
    bool write_armed = false;
    Clock::time_point started;
    double hello_ms = kNaN;  // when its first "hello" went out (now_ms)
    long long peers_frames = 0;
    std::string key;              // Sec-WebSocket-Key
    std::string in;               // bytes of an incomplete handshake answer or frame, carried between reads
    std::string out;              // bytes the kernel has not taken yet
    std::string message;          // a fragmented message being put together
    std::unique_ptr<char[]> buf;  // what the reactor reads into

    bool open() const { return state == State::open; }
};

// Many clients on one Asio event loop (one thread): connecting, the upgrade, the first "hello",
// frames both ways, pings answered, writes that the kernel does not take at once kept (bounded).
class Fleet {
public:
    Fleet(boost::asio::io_context& io, const Options& o) : io_(io), o_(o), timer_(io) {}

    std::vector<std::unique_ptr<Client>> clients;
    // A forwarded load message arrived, with its send time.
    std::function<void(Client&, double)> on_fwd = [](Client&, double) {};
    // A client got its first "peers".
    std::function<void(Client&)> on_listed = [](Client&) {};
    // "peers" frames received by every client so far.
    long long peers_frames = 0;
    // Whether each "peers" is read for the client's target; without, one to a client already
    // listed is only counted (a large office's lists cost the generator nothing to skip).
    bool watch_targets = true;

    // Runs the event loop until `done` holds or the deadline passes; `done` is checked after every
    // handler, so it must be cheap. A bounded loop: it ends by the deadline at the latest.
    void run_until(const std::function<bool()>& done, Clock::time_point deadline);
    // Calls `fn` every `period` on the one timer of the process until it returns false or
    // stop_timer(); the phases use it one after the other, never two at once.
    void every(Clock::duration period, std::function<bool()> fn);
    void stop_timer();
    // Runs the loop (on the timer) until no "peers" has come for `quiet`, by `until` at the latest.
    void settle_frames(Clock::duration quiet, Clock::time_point until);

    // Opens clients `first` .. `count` - 1 in offices of `Options::office`, 200 handshakes at a
    // time; returns when all are listed or failed, after `stop_after_failures` failures, or at the
    // deadline. Clients opened together reach the relay in any order.
    void open(int count, Clock::time_point deadline, int stop_after_failures, int first = 0);
    // Opens one more client with this id in this office, from the `index`-th source address; it
    // says "hello" once upgraded. Returns at once.
    Client& join(int index, const std::string& id, const std::string& office);

    int listed() const;
    int open_count() const { return open_; }
    int in_flight() const { return in_flight_; }
    bool any_failed() const;

    // A forwarded message to the client's target with the send time `sent_ms`, as one frame.
    void send_fwd(Client& c, double sent_ms);
    void send_frame(Client& c, unsigned opcode, std::string_view payload);
    // Sends a close frame (1000) and half-closes; the relay's close then ends the socket.
    void close(Client& c);
    void close_all();

private:
    void arm_timer();
    static std::size_t format_ms(char* out, double ms);
    void start(int i, int count);
    void connect(Client& c);
    void settle(Client& c);
    void fail(Client& c);
    void arm_read(Client& c);
    void feed(Client& c, const char* data, std::size_t n);
    bool upgraded(Client& c, std::string_view head);
    std::size_t frames(Client& c, const char* data, std::size_t n);
    void message(Client& c, std::string_view text);
    void write(Client& c, const char* data, std::size_t n);
    void arm_write(Client& c);

    boost::asio::io_context& io_;
    const Options& o_;
    boost::asio::steady_timer timer_;
    std::function<bool()> timer_fn_;
    Clock::duration period_{};
    Clock::time_point next_tick_;
    int in_flight_ = 0;
    int open_ = 0;  // clients in State::open
    int failures_ = 0;
};

}  // namespace ambly::loadgen
