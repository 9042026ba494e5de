// ambly-hook URL
//
// What an agent's hook entry runs. URL is the call the entry makes
// (http://127.0.0.1:PORT/agent/STATE?src=…&tag=…&k=…). Reads the JSON the agent hands its hooks on
// standard input (at most kInputLimit bytes, for at most kReadTime), keeps the session id and the
// last component of the working folder, and sends only those, with the call's state, source and
// token and the agent's process id, to this user's Ambly: over the listener's socket in
// $XDG_RUNTIME_DIR when that is set (never anywhere else then: another user may hold the port),
// else over TCP to 127.0.0.1:PORT. Never fails the agent: prints nothing, exits 0, and gives up
// after kTotalTime whatever happens.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_request.hpp"
#include "agents.hpp"
#include "hook_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kInputLimit = 1 << 20;
// Agents close the hook's input once written; one that keeps it open costs at most this.
constexpr auto kReadTime = std::chrono::milliseconds(300);
constexpr auto kTotalTime = std::chrono::milliseconds(700);

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
    pollfd p{fd, events, 0};
    while (true) {
        const int n = ::poll(&p, 1, remaining_ms(deadline));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

std::string read_input(Clock::time_point deadline) {
    std::string out;
    ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
    char chunk[16384];
    while (out.size() < kInputLimit) {
        const ssize_t n = ::read(0, chunk, std::min(sizeof chunk, kInputLimit - out.size()));
        if (n > 0) {
            out.append(chunk, std::size_t(n));
        } else if (n == 0) {
            break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_for(0, POLLIN, deadline)) break;
        } else if (errno != EINTR) {
            break;
        }
    }
    return out;
}

// The process that ran the hook: the hook's parent, or the parent of the shell an agent runs
// entries through (gone by the time anyone looks), read from /proc where there is one.
long agent_pid() {
    const pid_t parent = ::getppid();
#ifdef __linux__
    std::ifstream comm("/proc/" + std::to_string(parent) + "/comm");
    std::string name;
    std::getline(comm, name);
    static constexpr std::string_view shells[] = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "fish", "busybox"};
    bool shell = false;
    for (const auto s : shells) shell = shell || name == s;
    if (shell) {
        std::ifstream stat("/proc/" + std::to_string(parent) + "/stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid …: the name may hold anything, so read after its last ')'.
        const auto close = line.rfind(')');
        if (close != std::string::npos) {
            char state = 0;
            long ppid = 0;
            if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid > 1) return ppid;
        }
    }
#endif
    return long(parent);
}

struct Call {
    std::uint16_t port;
    std::string target;  // /agent/STATE?…
};

std::optional<Call> parse_url(std::string_view url) {
    constexpr std::string_view head = "http://127.0.0.1:";
    if (!url.starts_with(head)) return std::nullopt;
    url.remove_prefix(head.size());
    std::uint32_t port = 0;
    std::size_t i = 0;
    for (; i < url.size() && url[i] >= '0' && url[i] <= '9' && i < 5; ++i)
        port = port * 10 + std::uint32_t(url[i] - '0');
    if (i == 0 || port == 0 || port > 65535 || i >= url.size() || url[i] != '/') return std::nullopt;
    const std::string_view target = url.substr(i);
    // Only what a request line may carry.
    for (const char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return std::nullopt;
    if (!target.starts_with("/agent/") || target.find('?') == std::string_view::npos) return std::nullopt;
    return Call{std::uint16_t(port), std::string(target)};
}

// The runtime folder is this user's alone (owner, mode 0700), as the listener requires too.
bool own_folder(const char* dir) {
    struct stat st {};
    return ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0;
}

// Connects without waiting past the deadline; -1 when it cannot.
int connect_by(int family, const sockaddr* address, socklen_t size, Clock::time_point deadline) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, address, size) == 0) return fd;
    if (errno == EINPROGRESS || errno == EAGAIN) {
        int error = 0;
        socklen_t len = sizeof error;
        if (wait_for(fd, POLLOUT, deadline) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
            return fd;
    }
    ::close(fd);
    return -1;
}

int connect_listener(std::uint16_t port, Clock::time_point deadline) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        if (!own_folder(runtime)) return -1;
        const std::string path = std::string(runtime) + "/" + std::string(ambly::kHookSocketName);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return -1;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        return connect_by(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address, deadline);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect_by(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address, deadline);
}

// Sends the request and waits for the listener's answer (or its hanging up), so the report is in
// when the agent goes on.
void send_request(int fd, std::string_view request, Clock::time_point deadline) {
    while (!request.empty()) {
        const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (n > 0) {
            request.remove_prefix(std::size_t(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(fd, POLLOUT, deadline)) return;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
    ::shutdown(fd, SHUT_WR);
    char reply[256];
    while (wait_for(fd, POLLIN, deadline)) {
        const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto start = Clock::now();
    ::signal(SIGPIPE, SIG_IGN);
    if (argc != 2) return 0;
    const auto call = parse_url(argv[1]);
    if (!call) return 0;
    const std::string input = read_input(start + kReadTime);
    const ambly::HookSession session = ambly::hook_session(input);

    // The body names the session under the members the listener reads first, and nothing else.
    const auto session_fields = ambly::hook_session_fields();
    const auto folder_fields = ambly::hook_folder_fields();
    nlohmann::json body = nlohmann::json::object();
    if (!session.session.empty()) body[std::string(session_fields.front())] = session.session;
    if (!session.project.empty() && !folder_fields.front().is_list)
        body[std::string(folder_fields.front().name)] = session.project;
    const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    const std::string request = "POST " + call->target + "&pid=" + std::to_string(agent_pid()) +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(call->port) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                                "\r\nConnection: close\r\n\r\n" + text;
    const auto deadline = start + kTotalTime;
    const int fd = connect_listener(call->port, deadline);
    if (fd < 0) return 0;
    send_request(fd, request, deadline);
    ::close(fd);
    return 0;
}
