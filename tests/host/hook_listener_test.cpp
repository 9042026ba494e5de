#include "core/hook_listener.hpp"

#include "core/agent_request.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace ambly {
namespace {

MapEnvironment env(std::map<std::string, std::string> vars) { return MapEnvironment(std::move(vars)); }

using namespace std::chrono_literals;

const std::string kToken = "fedcba9876543210fedcba9876543210";

// How RecordingSink writes down an "agent" event.
std::string agent_event(const char* state, const char* source, const char* session, const char* project) {
    const nlohmann::json payload{{"state", state}, {"source", source}, {"session", session}, {"project", project}};
    return "agent " + payload.dump();
}

class RecordingSink : public EventSink {
public:
    void emit(const std::string& event, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back(event + " " + payload.dump());
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

struct PortCase {
    const char* name;
    std::optional<std::string> value;
    std::uint16_t expected;
};
void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class HookPort : public testing::TestWithParam<PortCase> {};

TEST_P(HookPort, ParsesOnlyPlainDecimal) {
    std::map<std::string, std::string> vars;
    if (GetParam().value) vars["AMBLY_PORT"] = *GetParam().value;
    EXPECT_EQ(hook_port(MapEnvironment(vars)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, HookPort,
    testing::Values(PortCase{"Absent", std::nullopt, 47821}, PortCase{"Plain", "5000", 5000},
                    PortCase{"Plus", "+5000", 5000}, PortCase{"Zero", "0", 0}, PortCase{"Highest", "65535", 65535},
                    PortCase{"LeadingZeros", "00080", 80}, PortCase{"TooHigh", "70000", 47821},
                    PortCase{"ManyDigits", "99999999999999999999", 47821}, PortCase{"Negative", "-1", 47821},
                    PortCase{"TrailingBlank", "5000 ", 47821}, PortCase{"LeadingBlank", " 5000", 47821},
                    PortCase{"Hex", "0x10", 47821}, PortCase{"Empty", "", 47821}, PortCase{"PlusAlone", "+", 47821},
                    PortCase{"TwoPluses", "++5000", 47821}, PortCase{"NotUnicode", "50\xff", 47821}),
    [](const testing::TestParamInfo<PortCase>& info) { return info.param.name; });

TEST(DeveloperMode, OnWhenPresentAndUnicodeEvenIfEmpty) {
    EXPECT_TRUE(developer_mode(env({{"AMBLY_DEV", ""}})));
    EXPECT_TRUE(developer_mode(env({{"AMBLY_DEV", "0"}})));
    EXPECT_FALSE(developer_mode(env({{"AMBLY_DEV", "\xc3"}})));
    EXPECT_FALSE(developer_mode(env({})));
}

// A loopback client that sends the parts with pauses between them (stopping early if the listener
// hangs up), then reads until the server closes.
struct Exchange {
    std::string reply;
    std::chrono::milliseconds took;
};

Exchange exchange_in_parts(std::uint16_t port, const std::vector<std::string>& parts, std::chrono::milliseconds pause) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(pause);
        if (::send(fd, parts[i].data(), parts[i].size(), MSG_NOSIGNAL) < 0) break;
    }
    Exchange result;
    char buffer[256];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) result.reply.append(buffer, static_cast<std::size_t>(n));
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ::close(fd);
    return result;
}

// Sends `request` at once (nothing when empty).
Exchange exchange(std::uint16_t port, const std::string& request) {
    return exchange_in_parts(port, request.empty() ? std::vector<std::string>{} : std::vector<std::string>{request},
                             std::chrono::milliseconds(0));
}

std::string busy_request(const std::string& token = kToken, const std::string& padding = "") {
    return "POST /agent/busy?src=claude&tag=ambly-games&k=" + token + " HTTP/1.1\r\n" + padding +
           "Host: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
}

class RunningListener : public testing::Test {
protected:
    void SetUp() override { start(false); }

    void start(bool developer) {
        stop();
        sink_ = std::make_shared<RecordingSink>();
        std::ostringstream err;
        listener_ = HookListener::bind(HookListenerSettings{0, developer}, kToken, sink_, err);
        ASSERT_NE(listener_, nullptr) << err.str();
        thread_ = std::thread([l = listener_.get()] { l->serve(); });
    }

    void stop() {
        if (!listener_) return;
        listener_->stop();
        thread_.join();
        listener_.reset();
    }

    void TearDown() override { stop(); }

    std::uint16_t port() const { return listener_->port(); }

    std::shared_ptr<RecordingSink> sink_;
    std::unique_ptr<HookListener> listener_;
    std::thread thread_;
};

TEST_F(RunningListener, AnswersEveryConnectionWithTheSameReply) {
    const std::vector<std::string> requests = {
        busy_request(),
        busy_request(std::string(32, '0')),
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "\xff\xfe garbage",
        busy_request(),
    };
    for (const auto& request : requests) {
        EXPECT_EQ(exchange(port(), request).reply, kHookReply);
    }
    EXPECT_EQ(kHookReply.size(), 46u);
    EXPECT_THAT(sink_->events(),
                testing::ElementsAre(agent_event("busy", "claude", "", ""), agent_event("busy", "claude", "", "")));
}

TEST_F(RunningListener, AttentionCallRaisesTheThirdStateUnderTheSameRules) {
    const std::string query = "/agent/attention?src=claude&tag=ambly-games&k=";
    const std::vector<std::string> requests = {
        "POST " + query + kToken + " HTTP/1.1\r\nHost: 127.0.0.1:47821\r\n\r\n",
        "POST " + query + std::string(32, '0') + " HTTP/1.1\r\nHost: 127.0.0.1:47821\r\n\r\n",
        "POST " + query + kToken + " HTTP/1.1\r\nHost: 192.168.1.4:47821\r\n\r\n",
        "POST " + query + kToken + " HTTP/1.1\r\nHost: localhost\r\n\r\n",
    };
    for (const auto& request : requests) {
        EXPECT_EQ(exchange(port(), request).reply, kHookReply);
    }
    EXPECT_THAT(sink_->events(), testing::ElementsAre(agent_event("attention", "claude", "", ""),
                                                      agent_event("attention", "claude", "", "")));
}

TEST_F(RunningListener, SilentClientIsAnsweredAfterTheReceiveTimeout) {
    const Exchange silent = exchange(port(), "");
    EXPECT_EQ(silent.reply, kHookReply);
    EXPECT_GE(silent.took, 450ms);
    EXPECT_LT(silent.took, 3000ms);
    // The next caller is answered as ever.
    EXPECT_EQ(exchange(port(), busy_request()).reply, kHookReply);
    EXPECT_THAT(sink_->events(), testing::ElementsAre(agent_event("busy", "claude", "", "")));
}

TEST_F(RunningListener, JudgesOnlyTheFirstBytesUpToTheLimit) {
    const auto padded = [](std::size_t total_before_host) {
        const std::string head = busy_request().substr(0, busy_request().find("Host:"));
        const std::size_t filler = total_before_host - head.size() - std::string("X-Pad: \r\n").size();
        return "X-Pad: " + std::string(filler, 'a') + "\r\n";
    };
    // "Host: 127.0.0.1" ends exactly at the limit: still seen, although the request goes on.
    const std::string fits = busy_request(kToken, padded(kHookRequestLimit - 15));
    ASSERT_GT(fits.size(), kHookRequestLimit);
    ASSERT_EQ(fits.substr(kHookRequestLimit - 15, 15), "Host: 127.0.0.1");
    EXPECT_EQ(exchange(port(), fits).reply, kHookReply);
    // One byte later the Host line is cut to "Host: 127.0.0." and the call is refused.
    EXPECT_EQ(exchange(port(), busy_request(kToken, padded(kHookRequestLimit - 14))).reply, kHookReply);
    // Far beyond the buffer: never seen.
    EXPECT_EQ(exchange(port(), busy_request(kToken, padded(3 * kHookRequestLimit))).reply, kHookReply);
    EXPECT_THAT(sink_->events(), testing::ElementsAre(agent_event("busy", "claude", "", "")));
}

const std::string kBody = R"({"session_id":"s-1","cwd":"/home/ann/ambly-server","hook_event_name":"Stop"})";

std::string idle_head(std::size_t length) {
    return "POST /agent/idle?src=claude&tag=ambly-games&k=" + kToken + " HTTP/1.1\r\nHost: 127.0.0.1:47821\r\n" +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST_F(RunningListener, ReadsTheHooksBodyWhenItFollowsTheHeaders) {
    // As curl sends it: headers and body at once.
    EXPECT_EQ(exchange(port(), idle_head(kBody.size()) + kBody).reply, kHookReply);
    // Headers first, the body a little later.
    const Exchange split = exchange_in_parts(port(), {idle_head(kBody.size()), kBody}, 100ms);
    EXPECT_EQ(split.reply, kHookReply);
    EXPECT_LT(split.took, 450ms) << "answered once the announced body was in, not at the time limit";
    EXPECT_THAT(sink_->events(), testing::ElementsAre(agent_event("idle", "claude", "s-1", "ambly-server"),
                                                      agent_event("idle", "claude", "s-1", "ambly-server")));
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST_F(RunningListener, ABodyLargerThanTheLimitIsJudgedOnItsStart) {
    const std::size_t descriptors = open_descriptors();
    // A long prompt after the session: what fits is enough; the rest is never read.
    const std::string body = R"({"session_id":"s-2","cwd":"/w/shop","prompt":")" + std::string(1 << 20, 'x') + "\"}";
    // The listener hangs up with the rest unread, so the sender may see its connection reset.
    const Exchange big = exchange_in_parts(port(), {idle_head(body.size()) + body}, 0ms);
    EXPECT_LT(big.took, 450ms);
    EXPECT_THAT(sink_->events(), testing::ElementsAre(agent_event("idle", "claude", "s-2", "shop")));
    EXPECT_EQ(open_descriptors(), descriptors) << "the connection was not closed";
}

TEST_F(RunningListener, ATricklingCallerIsCutOffAtTheReceiveTime) {
    // An attacker sending one byte every 50 ms would hold the only thread for good if each byte
    // restarted the clock; the time counts from the connection instead.
    const std::string request = idle_head(kBody.size()) + kBody;
    std::vector<std::string> bytes;
    for (std::size_t i = 0; i < 40; ++i) bytes.emplace_back(1, request[i]);
    Exchange slow;
    std::thread trickler([&] { slow = exchange_in_parts(port(), bytes, 50ms); });
    // Meanwhile another caller is served at once, not after the trickler is let go.
    std::this_thread::sleep_for(100ms);
    const Exchange hook = exchange(port(), busy_request());
    trickler.join();
    EXPECT_EQ(hook.reply, kHookReply);
    EXPECT_LT(hook.took, 300ms) << "a real hook waited behind a trickling caller";
    EXPECT_GE(slow.took, 450ms);
    EXPECT_LT(slow.took, 1500ms) << "the listener waited for a caller past its receive time";
    EXPECT_THAT(sink_->events(), testing::ElementsAre(agent_event("busy", "claude", "", "")));
}

// A silent connection, as a caller that never sends anything.
int silent_connection(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

TEST_F(RunningListener, SilentCallersNeitherDelayAHookNorHoldMoreThanTheirShare) {
    const std::size_t descriptors = open_descriptors();
    std::vector<int> silent;
    for (int i = 0; i < 100; ++i) silent.push_back(silent_connection(port()));
    // Well inside the silent callers' half second: a real hook is served beside them.
    const Exchange hook = exchange(port(), busy_request());
    EXPECT_EQ(hook.reply, kHookReply);
    EXPECT_LT(hook.took, 300ms) << "a real hook waited behind silent callers";
    EXPECT_THAT(sink_->events(), testing::ElementsAre(agent_event("busy", "claude", "", "")));
    // Our 100 ends, and on the listener's side no more callers than its limit.
    EXPECT_LE(open_descriptors(), descriptors + silent.size() + kHookCallerLimit);
    // Every silent caller is answered: the oldest at once to make room, the rest at their time.
    for (const int fd : silent) {
        const timeval limit{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string reply;
        char buffer[128];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
        EXPECT_EQ(reply, kHookReply);
        ::close(fd);
    }
    // The listener closes its end just after the caller has read the end of the reply.
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (open_descriptors() != descriptors && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(open_descriptors(), descriptors) << "a caller's connection was left open";
}

TEST_F(RunningListener, DeveloperRouteOnlyInDeveloperMode) {
    const std::string dev = "GET /dev/start/chess HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(exchange(port(), dev).reply, kHookReply);
    start(true);
    EXPECT_EQ(exchange(port(), dev).reply, kHookReply);
    EXPECT_THAT(sink_->events(), testing::ElementsAre("dev-start \"chess\""));
}

// Voluntary context switches of one of this process's threads: each is a wake-up from sleep.
long wake_ups(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
    }
    return -1;
}

TEST(HookListenerIdle, SleepsUntilACallerComes) {
    auto sink = std::make_shared<RecordingSink>();
    std::ostringstream err;
    auto listener = HookListener::bind(HookListenerSettings{0, false}, kToken, sink, err);
    ASSERT_NE(listener, nullptr);
    std::atomic<pid_t> tid{0};
    std::thread thread([&] {
        tid = ::gettid();
        listener->serve();
    });
    while (tid.load() == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    const long before = wake_ups(tid);
    std::this_thread::sleep_for(1200ms);
    EXPECT_LE(wake_ups(tid) - before, 0) << "the idle listener woke up on its own";
    listener->stop();
    thread.join();
}

TEST(HookListenerBind, BusyPortIsReportedOnceAndServesNothing) {
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t taken = ntohs(addr.sin_port);

    auto sink = std::make_shared<RecordingSink>();
    std::ostringstream err;
    std::string problem;
    EXPECT_EQ(HookListener::bind(HookListenerSettings{taken, false}, kToken, sink, err, &problem), nullptr);
    EXPECT_EQ(err.str(), "ambly: port " + std::to_string(taken) + " busy, agent hooks disabled\n");
    EXPECT_EQ(problem, "Agents can't reach Ambly: another program is using port " + std::to_string(taken) +
                           ". Close it and restart Ambly.");
    EXPECT_TRUE(sink->events().empty());
    ::close(holder);
}

TEST(HookListenerBind, OtherFailuresNameThePortAndTheSystemsReason) {
    EXPECT_EQ(hook_port_problem(80, boost::asio::error::access_denied),
              "Agents can't reach Ambly: port 80 could not be opened (Permission denied).");
}

}  // namespace
}  // namespace ambly
