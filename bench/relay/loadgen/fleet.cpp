#include "fleet.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>

#include <netinet/in.h>

#include <boost/beast/websocket/detail/hybi13.hpp>

#include "client_frames.hpp"

namespace ambly::loadgen {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxPendingOut = 4 * 1024 * 1024;  // unsent bytes: past this the relay is not reading
constexpr std::size_t kMaxFrame = 16 * 1024 * 1024;      // a larger incoming frame is a fault
constexpr std::size_t kMaxHandshake = 16 * 1024;         // the relay's 101 answer
constexpr std::size_t kReadBuffer = 2048;                // per client: a forwarded message is ~100 bytes
const std::string_view kSendKey = "\"s\":";

}  // namespace

void Fleet::run_until(const std::function<bool()>& done, Clock::time_point deadline) {
    while (!done()) {
        Clock::time_point now = Clock::now();
        if (now >= deadline) return;
        const Clock::duration step = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50));
        if (io_.run_one_for(step) == 0 && io_.stopped()) {
            // Nothing left to wait on (every socket gone): do not spin until the deadline.
            io_.restart();
            std::this_thread::sleep_for(std::min<Clock::duration>(step, std::chrono::milliseconds(10)));
        }
    }
}

void Fleet::every(Clock::duration period, std::function<bool()> fn) {
    timer_fn_ = std::move(fn);
    period_ = period;
    next_tick_ = Clock::now();
    arm_timer();
}

void Fleet::stop_timer() {
    timer_fn_ = nullptr;
    timer_.cancel();
}

void Fleet::settle_frames(Clock::duration quiet, Clock::time_point until) {
    long long seen = peers_frames;
    Clock::time_point last = Clock::now();
    every(std::chrono::milliseconds(20), [&] {
        if (peers_frames != seen) {
            seen = peers_frames;
            last = Clock::now();
        }
        return true;
    });
    run_until([&] { return Clock::now() - last >= quiet; }, until);
    stop_timer();
}

void Fleet::open(int count, Clock::time_point deadline, int stop_after_failures, int first) {
    const int in_flight_max = 200;
    int next = first;
    // One timer for every handshake's time limit (10 s), not one per client.
    every(std::chrono::milliseconds(250), [this] {
        Clock::time_point limit = Clock::now() - std::chrono::seconds(10);
        for (auto& c : clients)
            if ((c->state == Client::State::connecting || c->state == Client::State::upgrading) && c->started < limit)
                fail(*c);
        return true;
    });
    run_until(
        [&] {
            while (next < count && in_flight_ < in_flight_max && failures_ < stop_after_failures) start(next++, count);
            return (next >= count || failures_ >= stop_after_failures) && in_flight_ == 0;
        },
        deadline);
    stop_timer();
}

int Fleet::listed() const {
    return static_cast<int>(
        std::count_if(clients.begin(), clients.end(), [](auto& c) { return c->listed && c->open(); }));
}

bool Fleet::any_failed() const {
    return std::any_of(clients.begin(), clients.end(), [](auto& c) { return c->failed; });
}

void Fleet::send_fwd(Client& c, double sent_ms) {
    char frame[512];
    const std::size_t prefix = c.fwd_prefix.size();
    char number[40];
    std::size_t number_len = format_ms(number, sent_ms);
    const std::size_t len = prefix + number_len + 2;
    if (len >= 126 || len + 6 > sizeof frame) {
        std::string text = c.fwd_prefix + std::string(number, number_len) + "}}";
        send_frame(c, 0x1, text);
        return;
    }
    frame[0] = static_cast<char>(0x81);
    frame[1] = static_cast<char>(0x80 | len);
    std::memset(frame + 2, 0, 4);  // mask key 0: the payload goes as it is
    std::memcpy(frame + 6, c.fwd_prefix.data(), prefix);
    std::memcpy(frame + 6 + prefix, number, number_len);
    std::memcpy(frame + 6 + prefix + number_len, "}}", 2);
    write(c, frame, 6 + len);
}

void Fleet::send_frame(Client& c, unsigned opcode, std::string_view payload) {
    const std::string frame = client_frame(opcode, payload);
    write(c, frame.data(), frame.size());
}

void Fleet::close(Client& c) {
    if (!c.open() || c.closing) return;
    c.closing = true;
    send_frame(c, 0x8, std::string_view("\x03\xe8", 2));
    boost::system::error_code ec;
    if (c.out.empty()) c.sock.shutdown(tcp::socket::shutdown_send, ec);
}

void Fleet::close_all() {
    for (auto& c : clients) close(*c);
    run_until([&] { return open_count() == 0; }, Clock::now() + std::chrono::seconds(5));
    for (auto& c : clients) fail(*c);
    // Let the cancelled handlers run (they find their client closed).
    for (int round = 0; round < 100 && io_.poll() > 0; round++) {
    }
}

void Fleet::arm_timer() {
    // A fixed schedule: a late tick is followed by the next one at once, not a period later.
    next_tick_ = std::max(next_tick_ + period_, Clock::now());
    timer_.expires_at(next_tick_);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec || !timer_fn_) return;
        if (timer_fn_()) arm_timer();
        else timer_fn_ = nullptr;
    });
}

// Milliseconds with six decimals (nanoseconds), as plain JSON number text.
std::size_t Fleet::format_ms(char* out, double ms) {
    long long ns = std::llround(ms * 1e6);
    if (ns < 0) ns = 0;
    auto [end, ec] = std::to_chars(out, out + 24, ns / 1000000);
    (void)ec;
    *end++ = '.';
    long long frac = ns % 1000000;
    for (int k = 5; k >= 0; k--) {
        end[k] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    return static_cast<std::size_t>(end + 6 - out);
}

void Fleet::start(int i, int count) {
    const int office_index = i / o_.office;
    const int first = office_index * o_.office;
    const int size = std::min(o_.office, count - first);
    const int peer = first + (i - first + 1) % size;
    Client& c = join(i, "bench-" + o_.tag + "-" + std::to_string(i), office_code(o_.tag, office_index));
    c.target = "bench-" + o_.tag + "-" + std::to_string(peer);
    c.fwd_prefix = R"({"t":"fwd","to":")" + c.target + R"(","cid":"bench","data":{"t":"x","s":)";
}

Client& Fleet::join(int index, const std::string& id, const std::string& office) {
    auto made = std::make_unique<Client>(io_);
    Client& c = *made;
    c.index = index;
    c.id = id;
    c.office = office;
    c.started = Clock::now();
    clients.push_back(std::move(made));
    in_flight_++;
    connect(c);
    return c;
}

void Fleet::connect(Client& cl) {
    const Endpoint& ep = o_.urls[cl.index % o_.urls.size()];
    boost::system::error_code ec;
    tcp::endpoint remote(ep.address, ep.port);
    cl.sock.open(remote.protocol(), ec);
    if (!ec && ep.address.is_v4()) {
        // The port is picked at connect, by the whole 4-tuple: many connections per source.
        int one = 1;
        ::setsockopt(cl.sock.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        cl.sock.bind(tcp::endpoint(source_address(cl.index % o_.sources), 0), ec);
    }
    if (ec) {
        fail(cl);
        return;
    }
    cl.sock.async_connect(remote, [this, &cl](const boost::system::error_code& ec) {
        if (cl.state != Client::State::connecting) return;
        if (ec) return fail(cl);
        boost::system::error_code e;
        cl.sock.set_option(tcp::no_delay(true), e);
        cl.sock.non_blocking(true, e);
        boost::beast::websocket::detail::sec_ws_key_type key;
        boost::beast::websocket::detail::make_sec_ws_key(key);
        cl.key.assign(key.data(), key.size());
        const Endpoint& ep = o_.urls[cl.index % o_.urls.size()];
        std::string request = "GET " + ep.path + " HTTP/1.1\r\nHost: " + ep.host_header +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + cl.key +
                              "\r\nSec-WebSocket-Version: 13\r\n\r\n";
        cl.state = Client::State::upgrading;
        write(cl, request.data(), request.size());
        arm_read(cl);
    });
}

void Fleet::settle(Client& c) {
    if (c.settled) return;
    c.settled = true;
    in_flight_--;
}

// The socket is gone (refused, reset, timed out, closed by the relay, or ours at the end).
void Fleet::fail(Client& c) {
    if (c.state == Client::State::closed) return;
    if (!c.listed) failures_++;
    if (c.state == Client::State::open) open_--;
    c.state = Client::State::closed;
    c.failed = true;
    boost::system::error_code ec;
    c.sock.close(ec);
    c.out.clear();
    c.out.shrink_to_fit();
    c.in.clear();
    c.in.shrink_to_fit();
    settle(c);
}

// Asio's reactor reads into the client's buffer. (Boost 1.74 first tries a read that usually
// finds nothing, then waits on epoll; async_wait plus our own read would cost an epoll_ctl per
// wait instead, and measured no cheaper.)
void Fleet::arm_read(Client& c) {
    if (c.read_armed || c.state == Client::State::closed) return;
    if (!c.buf) c.buf = std::make_unique<char[]>(kReadBuffer);
    c.read_armed = true;
    c.sock.async_read_some(asio::buffer(c.buf.get(), kReadBuffer),
                           [this, &c](const boost::system::error_code& ec, std::size_t n) {
                               c.read_armed = false;
                               if (c.state == Client::State::closed) return;
                               if (ec || n == 0) return fail(c);  // end of stream (after a close too) or reset
                               feed(c, c.buf.get(), n);
                               arm_read(c);
                           });
}

void Fleet::feed(Client& c, const char* data, std::size_t n) {
    if (c.state == Client::State::upgrading) {
        c.in.append(data, n);
        std::size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (c.in.size() > kMaxHandshake) fail(c);
            return;
        }
        if (!upgraded(c, std::string_view(c.in).substr(0, end))) return fail(c);
        c.state = Client::State::open;
        open_++;
        c.in.erase(0, end + 4);
        c.hello_ms = now_ms();
        send_frame(
            c, 0x1,
            R"({"t":"hello","id":")" + c.id + R"(","name":"Bench","office":")" + c.office + R"(","nearby":false})");
        if (c.in.empty()) return;
        std::string rest = std::move(c.in);
        c.in.clear();
        std::size_t used = frames(c, rest.data(), rest.size());
        if (c.state != Client::State::closed) c.in.assign(rest, used);
        return;
    }
    if (c.in.empty()) {
        std::size_t used = frames(c, data, n);
        if (c.state != Client::State::closed && used < n) c.in.assign(data + used, n - used);
    } else {
        c.in.append(data, n);
        std::size_t used = frames(c, c.in.data(), c.in.size());
        if (c.state != Client::State::closed) c.in.erase(0, used);
    }
    if (c.in.empty() && c.in.capacity() > 4096) c.in.shrink_to_fit();
}

bool Fleet::upgraded(Client& c, std::string_view head) {
    if (head.substr(0, 12) != "HTTP/1.1 101") return false;
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept(accept, c.key);
    std::string lower(head);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string want = "sec-websocket-accept: ";
    for (char ch : std::string_view(accept.data(), accept.size()))
        want += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower.find(want) != std::string::npos;
}

// Handles the whole frames in data; returns how many bytes they took.
std::size_t Fleet::frames(Client& c, const char* data, std::size_t n) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
    std::size_t at = 0;
    while (c.state != Client::State::closed) {
        const std::size_t avail = n - at;
        if (avail < 2) break;
        const bool fin = byte(at) & 0x80;
        const unsigned opcode = byte(at) & 0x0f;
        std::uint64_t len = byte(at + 1) & 0x7f;
        std::size_t head = 2;
        if (len == 126) {
            if (avail < 4) break;
            len = (std::uint64_t{byte(at + 2)} << 8) | byte(at + 3);
            head = 4;
        } else if (len == 127) {
            if (avail < 10) break;
            len = 0;
            for (int k = 0; k < 8; k++) len = (len << 8) | byte(at + 2 + k);
            head = 10;
        }
        if (byte(at + 1) & 0x80) head += 4;  // servers do not mask; skip a key if one came anyway
        if (len > kMaxFrame) {
            fail(c);
            break;
        }
        if (avail < head + len) break;
        std::string_view payload(data + at + head, static_cast<std::size_t>(len));
        at += head + static_cast<std::size_t>(len);
        if (opcode == 0x9) {
            send_frame(c, 0xa, payload);
        } else if (opcode == 0x8) {
            if (!c.closing) {
                c.closing = true;
                send_frame(c, 0x8, payload.substr(0, 2));
            }
            boost::system::error_code ec;
            if (c.out.empty()) c.sock.shutdown(tcp::socket::shutdown_send, ec);
        } else if (opcode == 0x1 || opcode == 0x0) {
            if (!fin || !c.message.empty()) {
                c.message.append(payload);
                if (c.message.size() > kMaxFrame) {
                    fail(c);
                    break;
                }
                if (!fin) continue;
                std::string whole = std::move(c.message);
                c.message.clear();
                message(c, whole);
            } else {
                message(c, payload);
            }
        }
    }
    return at;
}

void Fleet::message(Client& c, std::string_view text) {
    // The forwarded load messages carry "s" (the send time); only they do. Whatever the
    // relay's key order, the number after "s": is the time.
    if (std::size_t at = text.find(kSendKey); at != std::string_view::npos) {
        const char* begin = text.data() + at + kSendKey.size();
        const char* end = text.data() + text.size();
        while (begin < end && *begin == ' ') begin++;
        double s = kNaN;
        std::from_chars(begin, std::min(end, begin + 40), s);
        on_fwd(c, s);
        return;
    }
    if (c.listed && !watch_targets) {
        // Either key order: the relay's JSON writer sorts keys, a Node relay keeps "t" first.
        if (text.starts_with(R"({"peers":)") || text.starts_with(R"({"t":"peers")")) {
            peers_frames++;
            c.peers_frames++;
        }
        return;
    }
    json msg = json::parse(text.begin(), text.end(), nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) return;
    auto t = msg.find("t");
    if (t == msg.end() || !t->is_string() || t->get<std::string>() != "peers") return;
    peers_frames++;
    c.peers_frames++;
    auto peers = msg.find("peers");
    bool sees = false;
    if (peers != msg.end() && peers->is_array())
        for (const auto& p : *peers)
            if (p.is_object() && p.contains("id") && p["id"].is_string() && p["id"].get<std::string>() == c.target)
                sees = true;
    c.sees_target = sees;
    if (!c.listed) {
        c.listed = true;
        settle(c);
        on_listed(c);
    }
}

// Writes at once if nothing waits before it; what the kernel does not take waits for the socket
// to become writable (bounded: a relay that does not read loses the client).
void Fleet::write(Client& c, const char* data, std::size_t n) {
    if (c.state == Client::State::closed) return;
    if (!c.out.empty()) {
        c.out.append(data, n);
        if (c.out.size() > kMaxPendingOut) fail(c);
        return;
    }
    boost::system::error_code ec;
    std::size_t sent = c.sock.send(asio::buffer(data, n), 0, ec);
    if (ec == asio::error::would_block) sent = 0;
    else if (ec) return fail(c);
    if (sent < n) {
        c.out.assign(data + sent, n - sent);
        arm_write(c);
    }
}

void Fleet::arm_write(Client& c) {
    if (c.write_armed || c.state == Client::State::closed) return;
    c.write_armed = true;
    c.sock.async_wait(tcp::socket::wait_write, [this, &c](const boost::system::error_code& ec) {
        c.write_armed = false;
        if (ec || c.state == Client::State::closed) return;
        boost::system::error_code e;
        std::size_t sent = c.sock.send(asio::buffer(c.out), 0, e);
        if (e == asio::error::would_block) sent = 0;
        else if (e) return fail(c);
        c.out.erase(0, sent);
        if (!c.out.empty()) return arm_write(c);
        c.out.shrink_to_fit();
        if (c.closing) c.sock.shutdown(tcp::socket::shutdown_send, e);
    });
}

}  // namespace ambly::loadgen
