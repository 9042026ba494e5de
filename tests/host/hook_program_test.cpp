// The hook program (ambly-hook) as the agents run it, against the real listener and plain sockets:
// what it sends, where it sends it, and that it never holds the agent up.
#include "core/agent_request.hpp"
#include "core/hook_listener.hpp"
#include "core/hook_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "fakes/recording_sink.hpp"
#include "temp_dir.hpp"

namespace ambly {
namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;
using RecordingSink = ambly::testing::RecordingSink;

const std::string kToken = "fedcba9876543210fedcba9876543210";
const std::string kPrompt = "Refactor the billing module; the password is hunter2";

// Claude Code's UserPromptSubmit input: the prompt itself among what the program must drop.
std::string claude_prompt_input() {
    return nlohmann::json{{"session_id", "3f2a9c1e-7b4d"},
                          {"transcript_path", "/home/ann/.claude/projects/x/3f2a9c1e-7b4d.jsonl"},
                          {"cwd", "/home/ann/src/billing"},
                          {"permission_mode", "default"},
                          {"hook_event_name", "UserPromptSubmit"},
                          {"prompt", kPrompt}}
        .dump();
}

std::string url(std::uint16_t port, const char* state = "busy") {
    return "http://127.0.0.1:" + std::to_string(port) + "/agent/" + state + "?src=claude&tag=ambly-games&k=" + kToken;
}

struct ProgramRun {
    int status = -1;
    std::string out;
    std::chrono::milliseconds took{};
};

// Runs the program with `arg`, the environment given (nothing else) and `input` on its standard
// input, closed after it unless `keep_open`, as an agent that never closes it would.
ProgramRun run_program(const std::string& arg, const std::vector<std::string>& environment, const std::string& input,
                       bool keep_open = false) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        std::vector<char*> env;
        for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        const char* argv[] = {AMBLY_HOOK_PROGRAM, arg.c_str(), nullptr};
        ::execve(AMBLY_HOOK_PROGRAM, const_cast<char* const*>(argv), env.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    (void)!::write(in[1], input.data(), input.size());
    if (!keep_open) ::close(in[1]);
    ProgramRun run;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, std::size_t(n));
    ::waitpid(child, &run.status, 0);
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (keep_open) ::close(in[1]);
    ::close(out[0]);
    return run;
}

// A plain loopback TCP listener, as another user's program holding the port would be.
struct PlainListener {
    PlainListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd, 8), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~PlainListener() { ::close(fd); }
    // Everything one caller sent, if one came within `wait`.
    std::optional<std::string> take(std::chrono::milliseconds wait) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(wait.count())) != 1) return std::nullopt;
        const int caller = ::accept(fd, nullptr, nullptr);
        if (caller < 0) return std::nullopt;
        ::fcntl(caller, F_SETFL, 0);
        const timeval limit{2, 0};
        ::setsockopt(caller, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string got;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(caller, buffer, sizeof buffer, 0)) > 0) {
            got.append(buffer, std::size_t(n));
            if (request_complete(got)) break;
        }
        (void)!::write(caller, kHookReply.data(), kHookReply.size());
        ::close(caller);
        return got;
    }
    int fd;
    std::uint16_t port = 0;
};

TEST(HookProgram, SendsOnlyTheSessionAndTheFolderName) {
    PlainListener listener;
    std::optional<std::string> received;
    std::thread taker([&] { received = listener.take(5s); });
    // No runtime folder: the port, as on a system without one.
    const ProgramRun run = run_program(url(listener.port), {}, claude_prompt_input());
    taker.join();
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    EXPECT_EQ(run.out, "") << "nothing an agent would read";
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->find("hunter2"), std::string::npos) << *received;
    EXPECT_EQ(received->find("transcript"), std::string::npos) << *received;
    EXPECT_EQ(received->find("/home/ann"), std::string::npos) << *received;
    const std::size_t body = received->find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(received->substr(body + 4), R"({"cwd":"billing","session_id":"3f2a9c1e-7b4d"})");
    const auto event = hook_event(*received, kToken, false);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->payload["session"], "3f2a9c1e-7b4d");
    EXPECT_EQ(event->payload["project"], "billing");
    // The process that ran it (this test, as no shell stands between).
    EXPECT_EQ(event->payload["pid"], ::getpid());
}

class RuntimeFolder : public ::testing::Test {
protected:
    void SetUp() override { ::chmod(dir_.path().c_str(), 0700); }
    std::string socket_path() const { return (dir_.path() / std::string(kHookSocketName)).string(); }
    std::vector<std::string> agent_env() const { return {"XDG_RUNTIME_DIR=" + dir_.path().string()}; }
    TempDir dir_;
};

TEST_F(RuntimeFolder, WithTheSocketThereThePortHolderGetsNothing) {
    // Another user's program holds the hook port: Ambly serves its socket alone.
    PlainListener other;
    auto sink = std::make_shared<RecordingSink>();
    std::ostringstream err;
    std::string problem;
    auto ambly =
        HookListener::bind(HookListenerSettings{other.port, false, dir_.path().string()}, kToken, sink, err, &problem);
    ASSERT_NE(ambly, nullptr) << err.str();
    EXPECT_EQ(problem, "");
    EXPECT_EQ(ambly->socket_path(), socket_path());
    struct stat st {};
    ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::thread serving([&] { ambly->serve(); });

    for (const char* state : {"busy", "waiting"}) {
        const ProgramRun run = run_program(url(other.port, state), agent_env(), claude_prompt_input());
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    }
    EXPECT_EQ(other.take(300ms), std::nullopt) << "the port's holder was called";
    ambly->stop();
    serving.join();
    std::vector<nlohmann::json> events;
    for (const auto& [name, payload] : sink->events()) {
        EXPECT_EQ(name, "agent");
        events.push_back(payload);
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (nlohmann::json{{"state", "busy"},
                                         {"source", "claude"},
                                         {"session", "3f2a9c1e-7b4d"},
                                         {"project", "billing"},
                                         {"pid", ::getpid()}}));
    EXPECT_EQ(events[1]["state"], "waiting");
    ambly.reset();
    EXPECT_NE(::access(socket_path().c_str(), F_OK), 0) << "the socket outlived its listener";

    // Ambly gone, the runtime folder still set: still nothing for the port's holder.
    const ProgramRun run = run_program(url(other.port), agent_env(), claude_prompt_input());
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    EXPECT_EQ(other.take(300ms), std::nullopt);
}

TEST_F(RuntimeFolder, AStaleSocketIsReplacedAndAFolderOthersMayEnterRefused) {
    // A socket left by a run that ended without removing it.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path().c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);
    auto sink = std::make_shared<RecordingSink>();
    std::ostringstream err;
    auto ambly = HookListener::bind(HookListenerSettings{0, false, dir_.path().string()}, kToken, sink, err);
    ASSERT_NE(ambly, nullptr);
    EXPECT_EQ(ambly->socket_path(), socket_path()) << err.str();
    // A second listener finds the live one and leaves it alone.
    std::ostringstream second_err;
    auto second = HookListener::bind(HookListenerSettings{0, false, dir_.path().string()}, kToken, sink, second_err);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->socket_path(), "");
    EXPECT_THAT(second_err.str(), ::testing::HasSubstr("another listener holds"));
    second.reset();
    ambly.reset();

    for (const mode_t mode : {0755, 0710, 0701}) {
        ::chmod(dir_.path().c_str(), mode);
        std::ostringstream open_err;
        auto refused = HookListener::bind(HookListenerSettings{0, false, dir_.path().string()}, kToken, sink, open_err);
        ASSERT_NE(refused, nullptr) << "the port still serves";
        EXPECT_EQ(refused->socket_path(), "") << mode;
        EXPECT_NE(::access(socket_path().c_str(), F_OK), 0) << mode;
        EXPECT_THAT(open_err.str(), ::testing::HasSubstr("is not a runtime folder of this user's alone"));
    }
}

TEST(HookProgram, NeverHoldsTheAgentUp) {
    // An agent that never closes the hook's input, a listener that never answers, and no Ambly at
    // all: each time the program exits 0 (well within the agents' time-outs), printing nothing.
    PlainListener mute;  // accepts (the backlog does), never reads
    for (const bool keep_open : {true, false}) {
        for (const std::uint16_t port : {mute.port, std::uint16_t(9)}) {
            const ProgramRun run = run_program(url(port), {}, "{\"session_id\":\"s\"", keep_open);
            EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
            EXPECT_EQ(run.out, "");
            EXPECT_LT(run.took, 3s) << "port " << port << (keep_open ? ", input kept open" : "");
        }
    }
    // Calls it was not made for are dropped without a word.
    for (const std::string bad : {"", "http://example.com/agent/busy?k=x", "http://127.0.0.1:99999/agent/busy?k=x",
                                  "http://127.0.0.1:9/agent/busy?k=a b"}) {
        const ProgramRun run = run_program(bad, {}, "{}");
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << bad;
    }
}

}  // namespace
}  // namespace ambly
