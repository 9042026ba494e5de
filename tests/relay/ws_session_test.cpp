// A real relay server on loopback against plain blocking sockets: what only a socket that fills up
// can show. A client with a tiny receive buffer that does not read for a while makes the relay's
// writes stop part-way through frames; once it reads again every frame must come whole and in order.
// Run with the sockets through epoll and through io_uring (where the kernel allows it).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <tuple>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "server.hpp"
#include "io/ring_queues.hpp"

namespace ambly::relay {
namespace {

// A blocking WebSocket client with hand-made frames.
class Client {
public:
    Client(std::uint16_t port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        timeval tv{10, 0};  // no read or write waits forever
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            // Interrupted (see write_all), the connection goes on being made: wait for it.
            pollfd p{fd_, POLLOUT, 0};
            int error = errno;
            socklen_t size = sizeof error;
            if (error == EINTR) {
                while (::poll(&p, 1, 10000) < 0 && errno == EINTR) {
                }
                ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
            }
            if (error != 0) throw std::runtime_error(std::string("connect: ") + std::strerror(error));
        }
        write_all(
            "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        while (buffer_.find("\r\n\r\n") == std::string::npos) fill();
        const auto end = buffer_.find("\r\n\r\n");
        if (buffer_.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("no upgrade: " + buffer_.substr(0, end));
        buffer_.erase(0, end + 4);
    }
    ~Client() { ::close(fd_); }

    void send_text(const std::string& text) {
        std::string frame;
        frame += static_cast<char>(0x81);
        if (text.size() < 126) {
            frame += static_cast<char>(0x80 | text.size());
        } else {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(text.size() >> 8);
            frame += static_cast<char>(text.size() & 0xFF);
        }
        frame.append(4, '\0');  // an all-zero mask leaves the payload as it is
        write_all(frame + text);
    }

    // The next frame: its opcode and payload.
    std::pair<int, std::string> read_frame() {
        while (buffer_.size() < 2) fill();
        std::size_t length = static_cast<unsigned char>(buffer_[1]) & 0x7F, at = 2;
        if (length == 126) {
            while (buffer_.size() < 4) fill();
            length = (static_cast<unsigned char>(buffer_[2]) << 8) | static_cast<unsigned char>(buffer_[3]);
            at = 4;
        }
        while (buffer_.size() < at + length) fill();
        const int op = buffer_[0] & 0x0F;
        std::string payload = buffer_.substr(at, length);
        buffer_.erase(0, at + length);
        return {op, std::move(payload)};
    }

    // The next text frame's payload.
    std::string read_text() {
        for (;;) {
            auto [op, payload] = read_frame();
            if (op == 1) return payload;
        }
    }

    // Masked frames written as they are.
    void send_raw(const std::string& bytes) { write_all(bytes); }
    // Waits this long before each read of the socket: a reader that reads, slowly.
    void pace(std::chrono::microseconds pause) { pause_ = pause; }
    // Reads until the relay ends the connection; false if it is still open after the time-out.
    bool ended_by_relay() {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
            if (n < 0 && errno == EAGAIN) return false;
        }
    }

    nlohmann::json read_json() { return nlohmann::json::parse(read_text()); }

    // Writes `block` over and over, without waiting, for up to `within`: true once the socket has
    // had no room for `full_for` (the relay reads it no more), false if it never filled or the
    // relay ended the connection first. `written` counts what went.
    bool fills_up(const std::string& block, std::chrono::milliseconds within, std::chrono::milliseconds full_for,
                  std::size_t& written) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            const ssize_t n = ::send(fd_, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return false;
            pollfd p{fd_, POLLOUT, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(full_for.count()));
            if (ready == 0) return true;
        }
        return false;
    }

private:
    // A blocking call on a socket with a time-out is not restarted when the thread is interrupted:
    // it fails with EINTR, and is simply made again. The kernel does interrupt this thread: it
    // tears down a closed io_uring instance a little later, in the background, and then notifies
    // every thread that ever submitted to it (this one did: the check in SetUp, each server's probe
    // at its start), whatever that thread is waiting for by then.
    void write_all(const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
            at += static_cast<std::size_t>(n);
        }
    }
    void fill() {
        if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
        char chunk[4096];
        ssize_t n;
        do n = ::recv(fd_, chunk, sizeof chunk, 0);
        while (n < 0 && errno == EINTR);
        if (n == 0) throw std::runtime_error("the relay closed the connection");
        if (n < 0) throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }

    int fd_;
    std::string buffer_;
    std::chrono::microseconds pause_{0};
};

// Says "hello" into `office` and returns the relay's answer, the client's first "peers".
nlohmann::json hello(Client& client, const std::string& id, const std::string& name, const std::string& office) {
    client.send_text(R"({"t":"hello","id":")" + id + R"(","name":")" + name + R"(","office":")" + office +
                     R"(","nearby":false})");
    return client.read_json();
}

// A relay server on its own thread, shut down and joined however the test ends.
class RunningServer {
public:
    explicit RunningServer(const Config& config)
        : dir_(fresh_dir()), server_(io_, config, dir_, [](LogLevel, std::string_view) {}) {
        // A ring closed by the test before is freed by the kernel a little later, and until then
        // counts against the locked-memory limit a new one needs: a few tries.
        for (int attempt = 0;; attempt++) {
            try {
                server_.start();
                break;
            } catch (const std::runtime_error&) {
                if (attempt == 20) throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        loop_ = std::thread([this] { io_.run(); });
    }
    ~RunningServer() {
        boost::asio::post(io_, [this] { server_.shutdown(std::chrono::milliseconds(500)); });
        loop_.join();
        std::filesystem::remove_all(dir_);
    }
    std::uint16_t port() const { return server_.endpoint().port(); }

private:
    static std::filesystem::path fresh_dir() {
        auto dir = std::filesystem::temp_directory_path() / ("ambly-relay-session-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        return dir;
    }

    std::filesystem::path dir_;
    boost::asio::io_context io_;
    Server server_;
    std::thread loop_;
};

class RelaySession : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (std::string(GetParam()) == "io_uring") {
            std::string why;
            if (!Uring::open(8, &why)) GTEST_SKIP() << "no io_uring here: " << why;
        }
        config.port = 0;
        config.socket_io = std::string(GetParam()) == "io_uring" ? SocketIoChoice::io_uring : SocketIoChoice::epoll;
    }
    Config config;
};

TEST_P(RelaySession, AClientThatStopsReadingGetsEveryFrameWholeAndInOrderOnceItReadsAgain) {
    // Room for the whole backlog in the relay's own queue. The kernel takes about 2 MiB of it (the
    // relay's send buffer grows to net.ipv4.tcp_wmem's 4 MiB, half of it bookkeeping; the reader's
    // receive buffer is tiny), so the rest waits in the relay for the socket to take more.
    config.limits.max_queued_bytes = 16 * 1024 * 1024;
    config.limits.max_queued_frames = 1024;
    RunningServer server(config);
    const auto port = server.port();
    {
        Client reader(port, 2048);
        EXPECT_EQ(hello(reader, "reader", "R", "SLOW1")["t"], "peers");
        Client sender(port);
        EXPECT_EQ(hello(sender, "sender", "S", "SLOW1")["peers"].size(), 1u);
        EXPECT_EQ(reader.read_json()["peers"][0]["id"], "sender");
        Client second(port);
        EXPECT_EQ(hello(second, "second", "T", "SLOW1")["peers"].size(), 2u);
        EXPECT_EQ(reader.read_json()["peers"].size(), 2u);
        (void)sender.read_json();  // the second player's arrival

        // From each sender 190 frames of 15 KiB (within the rate limit's burst): about 5.6 MiB in
        // all for a reader that is not reading.
        const std::string pad(15 * 1024 - 100, 'p');
        constexpr int kFrames = 190;
        for (int i = 0; i < kFrames; i++) {
            const std::string tail = std::to_string(i) + R"(,"pad":")" + pad + R"("}})";
            sender.send_text(R"({"t":"fwd","to":"reader","cid":"a","data":{"i":)" + tail);
            second.send_text(R"({"t":"fwd","to":"reader","cid":"b","data":{"i":)" + tail);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the relay's writes stall meanwhile

        int next[2] = {0, 0};
        for (int k = 0; k < 2 * kFrames; k++) {
            const nlohmann::json m = reader.read_json();
            ASSERT_EQ(m["t"], "fwd");
            const int from = m["from"] == "sender" ? 0 : 1;
            ASSERT_EQ(m["cid"], from == 0 ? "a" : "b");
            ASSERT_EQ(m["data"]["i"], next[from]++) << "each sender's frames in order";
            ASSERT_EQ(m["data"]["pad"].get<std::string>(), pad);
        }
        // And the link still works both ways.
        reader.send_text(R"({"t":"fwd","to":"sender","cid":"c","data":{"done":true}})");
        EXPECT_EQ(sender.read_json()["data"]["done"], true);
    }
}

// Three senders each fill a reader's queue with 190 frames of 15 KiB in one burst: about 8 MiB,
// far past what the kernel holds for a reader with a tiny receive buffer, so hundreds of frames
// wait in the relay, more than its 256-frame bound.
void burst(std::uint16_t port, Client& reader, const std::function<void(std::vector<std::unique_ptr<Client>>&)>& then) {
    (void)hello(reader, "reader", "R", "BURST1");
    std::vector<std::unique_ptr<Client>> senders;
    for (int s = 0; s < 3; s++) {
        senders.push_back(std::make_unique<Client>(port));
        (void)hello(*senders.back(), "s" + std::to_string(s), "S", "BURST1");
        (void)reader.read_json();  // the reader's list with the newcomer
        for (int earlier = 0; earlier < s; earlier++) (void)senders[earlier]->read_json();
    }
    const std::string pad(15 * 1024 - 100, 'p');
    for (int i = 0; i < 190; i++)
        for (int s = 0; s < 3; s++)
            senders[s]->send_text(R"({"t":"fwd","to":"reader","cid":"c","data":{"i":)" + std::to_string(i) +
                                  R"(,"pad":")" + pad + R"("}})");
    then(senders);
}

TEST_P(RelaySession, AReaderThatKeepsReadingKeepsItsConnectionHoweverManyFramesABurstQueued) {
    config.limits.max_queued_bytes = 64 * 1024 * 1024;  // only the frame bound (256) applies
    RunningServer server(config);
    Client reader(server.port(), 2048);
    reader.pace(std::chrono::microseconds(200));  // reads on, more slowly than the burst comes
    burst(server.port(), reader, [&](std::vector<std::unique_ptr<Client>>& senders) {
        int next[3] = {0, 0, 0};
        for (int k = 0; k < 3 * 190; k++) {
            const nlohmann::json m = reader.read_json();
            ASSERT_EQ(m["t"], "fwd");
            const int from = m["from"].get<std::string>()[1] - '0';
            ASSERT_EQ(m["data"]["i"], next[from]++) << "each sender's frames in order";
        }
        reader.pace(std::chrono::microseconds(0));
        reader.send_text(R"({"t":"fwd","to":"s0","cid":"c","data":{"done":true}})");
        EXPECT_EQ(senders[0]->read_json()["data"]["done"], true);
    });
}

TEST_P(RelaySession, AReaderThatStopsIsCutOnceItsSocketTookNothingForATick) {
    config.limits.max_queued_bytes = 64 * 1024 * 1024;
    RunningServer server(config);
    Client reader(server.port(), 2048);
    burst(server.port(), reader, [&](std::vector<std::unique_ptr<Client>>&) {
        // The deadline watch ticks every second here: two ticks with nothing taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        EXPECT_TRUE(reader.ended_by_relay()) << "a reader that stopped is let go";
    });
}

// Pings in one read, before the "hello" and after it: one pong, the latest's, for them all; the
// client stays, and a ping of its own later is answered on its own.
TEST_P(RelaySession, PingsInOneReadAreAnsweredByOnePongForTheLatest) {
    RunningServer server(config);
    for (const bool after_hello : {false, true}) {
        SCOPED_TRACE(after_hello ? "after hello" : "before hello");
        Client client(server.port());
        if (after_hello) (void)hello(client, "pinger", "P", "PING1");
        // 50 empty pings at once (masked, mask 0), then one that says "last".
        std::string pings;
        for (int i = 0; i < 50; i++) pings += std::string("\x89\x80\0\0\0\0", 6);
        pings += std::string("\x89\x84\0\0\0\0last", 10);
        client.send_raw(pings);
        auto [op, payload] = client.read_frame();
        EXPECT_EQ(op, 10);
        EXPECT_EQ(payload, "last") << "one pong, for the latest ping";
        client.send_raw(std::string("\x89\x85\0\0\0\0probe", 11));
        std::tie(op, payload) = client.read_frame();
        EXPECT_EQ(op, 10);
        EXPECT_EQ(payload, "probe") << "no other pong came before it";
    }
}

// Frames that carry no message cost a token each, as messages do: past the socket's rate (200 at
// once) the socket is closed 1008, before the "hello" as after it. Few pongs come back meanwhile.
TEST_P(RelaySession, ControlFramesAndFragmentsCountAgainstTheMessageRate) {
    RunningServer server(config);
    const std::string ping("\x89\x80\0\0\0\0", 6), pong("\x8A\x80\0\0\0\0", 6);
    const std::string first_fragment("\x01\x80\0\0\0\0", 6), fragment("\x00\x80\0\0\0\0", 6);
    struct Case {
        const char* name;
        bool hello;
        std::string head, each;
    };
    const Case cases[] = {
        {"pings before hello", false, "", ping},
        {"pings after hello", true, "", ping},
        {"pongs", true, "", pong},
        {"empty fragments", true, first_fragment, fragment},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.port());
        if (c.hello) (void)hello(client, "flood" + std::to_string(n++), "F", "RATE1");
        std::string flood = c.head;
        for (int i = 0; i < 300; i++) flood += c.each;
        client.send_raw(flood);
        int pongs = 0;
        for (;;) {
            const auto [op, payload] = client.read_frame();
            if (op == 10) {
                pongs++;
                continue;
            }
            ASSERT_EQ(op, 8) << "only pongs, then the close";
            ASSERT_GE(payload.size(), 2u);
            EXPECT_EQ((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]), 1008);
            EXPECT_EQ(payload.substr(2), "too many messages");
            break;
        }
        EXPECT_LE(pongs, 2);
        EXPECT_TRUE(client.ended_by_relay()) << "the relay ends its side after the close";
    }
}

// A client closed 1008 for flooding that goes on writing meets a full window within a few
// megabytes: its socket is read no more. (The io_uring path's receive went on taking whatever came
// until the socket was let go, for the session to drop: gigabytes a second over loopback.)
TEST_P(RelaySession, AClientClosedForFloodingIsReadNoMore) {
    RunningServer server(config);
    Client client(server.port());
    const std::string ping("\x89\x80\0\0\0\0", 6);
    std::string flood;
    for (int i = 0; i < 300; i++) flood += ping;
    client.send_raw(flood);
    for (;;) {
        const auto [op, payload] = client.read_frame();
        if (op == 8) break;
        ASSERT_EQ(op, 10) << "only pongs, then the close";
    }
    std::string block;
    while (block.size() < 65536) block += ping;
    std::size_t written = 0;
    // Well within the second the relay gives a flooder after its close frame.
    EXPECT_TRUE(client.fills_up(block, std::chrono::milliseconds(700), std::chrono::milliseconds(150), written))
        << written / 1024 << " KiB went and the socket still took more";
    EXPECT_LT(written, std::size_t{64} << 20);
}

// Sockets flooding pings as fast as they can write, some before their "hello", reconnecting as
// they are closed, while two other players take turns forwarding to each other: the pair's round
// trips stay short, and every flooder is closed. (Before pings were charged, one flooder on the
// epoll path made them hundreds of milliseconds.)
TEST_P(RelaySession, APingFloodLeavesAnotherPairsRoundTripsShort) {
    RunningServer server(config);
    Client a(server.port()), b(server.port());
    (void)hello(a, "rtt-a", "A", "RTT1");
    (void)hello(b, "rtt-b", "B", "RTT1");
    (void)a.read_json();  // b joined

    std::string block;
    for (int i = 0; i < 10000; i++) block += std::string("\x89\x80\0\0\0\0", 6);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
    std::atomic<int> connections{0}, cut{0};
    std::vector<std::thread> flooders;
    for (int f = 0; f < 16; f++) {
        flooders.emplace_back([&, f] {
            bool was_cut = false;
            for (int round = 0; std::chrono::steady_clock::now() < until && round < 1000; round++) {
                try {
                    Client flooder(server.port());
                    connections++;
                    if (f % 2 == 1) (void)hello(flooder, "fl" + std::to_string(f), "F", "FLOOD1");
                    while (std::chrono::steady_clock::now() < until) flooder.send_raw(block);
                } catch (const std::exception&) {
                    was_cut = true;  // closed by the relay: again
                }
            }
            if (was_cut) cut++;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the flood under way
    std::vector<double> trips;
    for (int k = 0; k < 40; k++) {
        const auto sent = std::chrono::steady_clock::now();
        a.send_text(R"({"t":"fwd","to":"rtt-b","cid":"c","data":{"k":)" + std::to_string(k) + "}}");
        EXPECT_EQ(b.read_json()["data"]["k"], k);
        b.send_text(R"({"t":"fwd","to":"rtt-a","cid":"c","data":{"k":)" + std::to_string(k) + "}}");
        EXPECT_EQ(a.read_json()["data"]["k"], k);
        trips.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    for (auto& t : flooders) t.join();
    std::sort(trips.begin(), trips.end());
    const double p50 = trips[trips.size() / 2], p99 = trips[trips.size() * 99 / 100];
    std::printf("[ figures  ] %s: round trip p50 %.2f ms, p99 %.2f ms, max %.2f ms; %d flooding connections\n",
                GetParam(), p50, p99, trips.back(), connections.load());
    // Loose for a shared test machine: on two cores under a load of 10, with the flooders in this
    // process, p99 of 40 probes went from 0.25 ms to 24 ms from one run to the next on either path.
    // The flood used to cost hundreds of milliseconds (epoll) or tens (io_uring, reading on).
    EXPECT_LT(p99, 50.0);
    EXPECT_EQ(cut.load(), 16) << "every flooder was closed";
}

// 20 name changes in one write, handled in one batch by the relay: each is answered, and the other
// member of the office gets one list, the last, and then the message the renamer sent after them.
TEST_P(RelaySession, ChangesReadInOneTurnReachTheOthersAsOneList) {
    config.limits.changes_per_connection = {100, std::chrono::seconds(1)};
    config.limits.changes_per_player = {100, std::chrono::seconds(1)};
    RunningServer server(config);
    Client member(server.port());
    (void)hello(member, "member", "M", "TURN1");
    Client renamer(server.port());
    (void)hello(renamer, "renamer", "R", "TURN1");
    EXPECT_EQ(member.read_json()["peers"][0]["name"], "R");

    std::string burst;
    const auto frame = [](const std::string& text) {
        return std::string("\x81") + static_cast<char>(0x80 | text.size()) + std::string(4, '\0') + text;
    };
    for (int k = 0; k < 20; k++)
        burst += frame(R"({"t":"hello","id":"renamer","name":"R)" + std::to_string(k) +
                       R"(","office":"TURN1","nearby":false})");
    burst += frame(R"({"t":"fwd","to":"member","cid":"c","data":{}})");
    renamer.send_raw(burst);
    int lists = 0;
    for (;;) {
        const nlohmann::json m = member.read_json();
        if (m["t"] == "fwd") break;
        ASSERT_EQ(m["t"], "peers");
        EXPECT_EQ(m["peers"][0]["name"], "R19") << "only the last list";
        lists++;
    }
    EXPECT_EQ(lists, 1);
    for (int k = 0; k < 20; k++) EXPECT_EQ(renamer.read_json()["peers"][0]["id"], "member") << "answer " << k;
}

INSTANTIATE_TEST_SUITE_P(SocketIo, RelaySession, ::testing::Values("epoll", "io_uring"),
                         [](const auto& info) { return std::string(info.param) == "epoll" ? "Epoll" : "IoUring"; });

}  // namespace
}  // namespace ambly::relay
