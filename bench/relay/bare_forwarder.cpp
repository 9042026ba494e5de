// The floor that bench/relay/compare.ts measures the relay against: a bare WebSocket forwarder on
// one thread with epoll and plain system calls, doing only what forwarding needs. It answers the
// upgrade, puts a socket in its office on "hello" (and sends everyone there a fresh "peers"), and
// passes "fwd" on to a player of the same office with `to` replaced by `from`. No limits, no
// pings, no closing handshake, no listing rules: whatever costs the relay more than this is the
// price of those.
//   ambly-bare-forwarder [--address 127.0.0.1] [--port 0] [anything else, ignored]
// Prints "listening on http://ADDRESS:PORT" once it accepts connections. Loopback benchmarks only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using nlohmann::json;

struct Conn {
    int fd = -1;
    bool upgraded = false;
    std::string in;   // bytes read, not yet handled
    std::string out;  // bytes the socket did not take yet
    std::string id, name, office;
};

std::unordered_map<int, std::unique_ptr<Conn>> conns;
std::unordered_map<std::string, Conn*> by_id;
std::unordered_map<std::string, std::unordered_set<Conn*>> offices;
std::vector<std::unique_ptr<Conn>> dropped;  // freed after the batch of events that may name them
int ep = -1;

std::string accept_key(std::string_view key) {
    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    boost::beast::detail::sha1_context ctx;
    boost::beast::detail::init(ctx);
    boost::beast::detail::update(ctx, key.data(), key.size());
    boost::beast::detail::update(ctx, kGuid.data(), kGuid.size());
    char digest[boost::beast::detail::sha1_context::digest_size];
    boost::beast::detail::finish(ctx, digest);
    std::string out(boost::beast::detail::base64::encoded_size(sizeof digest), '\0');
    out.resize(boost::beast::detail::base64::encode(out.data(), digest, sizeof digest));
    return out;
}

void write(Conn& c, std::string_view bytes) {
    if (c.out.empty()) {
        const ssize_t n = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;  // the next read finds it broken
        const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
        if (sent == bytes.size()) return;
        bytes.remove_prefix(sent);
        epoll_event ev{EPOLLIN | EPOLLOUT | EPOLLRDHUP, {.ptr = &c}};
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
    }
    c.out.append(bytes);
}

void send_text(Conn& c, const std::string& text) {
    char head[4];
    std::size_t n = 2;
    head[0] = static_cast<char>(0x81);
    if (text.size() < 126) {
        head[1] = static_cast<char>(text.size());
    } else {
        head[1] = 126;
        head[2] = static_cast<char>(text.size() >> 8);
        head[3] = static_cast<char>(text.size() & 0xff);
        n = 4;
    }
    std::string frame(head, n);
    frame += text;
    write(c, frame);
}

void send_peers(Conn& c) {
    json peers = json::array();
    for (Conn* other : offices[c.office])
        if (other != &c) peers.push_back({{"id", other->id}, {"name", other->name}, {"tier", 0}});
    send_text(c, json{{"t", "peers"}, {"peers", std::move(peers)}}.dump());
}

void leave(Conn& c) {
    if (c.office.empty()) return;
    auto it = offices.find(c.office);
    it->second.erase(&c);
    if (it->second.empty()) offices.erase(it);
    else
        for (Conn* other : it->second) send_peers(*other);
    c.office.clear();
}

void message(Conn& c, std::string_view text) {
    json msg = json::parse(text, nullptr, false);
    if (!msg.is_object()) return;
    const auto t = msg.find("t");
    if (t == msg.end() || !t->is_string()) return;
    if (*t == "hello") {
        const auto id = msg.find("id"), name = msg.find("name"), office = msg.find("office");
        if (id == msg.end() || !id->is_string() || office == msg.end() || !office->is_string()) return;
        if (c.id.empty()) {
            c.id = id->get<std::string>();
            by_id[c.id] = &c;
        }
        if (name != msg.end() && name->is_string()) c.name = name->get<std::string>();
        if (c.office != office->get<std::string>()) {
            leave(c);
            c.office = office->get<std::string>();
            auto& members = offices[c.office];
            members.insert(&c);
            for (Conn* other : members)
                if (other != &c) send_peers(*other);
        }
        send_peers(c);
    } else if (*t == "fwd" && !c.id.empty()) {
        const auto to = msg.find("to"), cid = msg.find("cid");
        if (to == msg.end() || !to->is_string() || cid == msg.end() || !cid->is_string()) return;
        const auto target = by_id.find(to->get<std::string>());
        if (target == by_id.end() || target->second == &c || target->second->office != c.office) return;
        json out{{"t", "fwd"}, {"from", c.id}, {"cid", *cid}};
        if (const auto data = msg.find("data"); data != msg.end()) out["data"] = std::move(*data);
        send_text(*target->second, out.dump());
    }
}

// Handles what `c.in` holds: the upgrade request, then whole frames. False: drop the connection.
bool handle(Conn& c) {
    if (!c.upgraded) {
        const auto end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) return c.in.size() < 8192;
        const auto at = c.in.find("Sec-WebSocket-Key: ");
        if (at == std::string::npos || at > end) return false;
        const auto key = std::string_view(c.in).substr(at + 19, 24);
        write(c,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " +
                  accept_key(key) + "\r\n\r\n");
        c.upgraded = true;
        c.in.erase(0, end + 4);
    }
    std::size_t at = 0;
    for (;;) {
        const std::size_t left = c.in.size() - at;
        if (left < 2) break;
        auto* p = reinterpret_cast<unsigned char*>(c.in.data() + at);
        const unsigned op = p[0] & 0x0f;
        std::size_t len = p[1] & 0x7f, head = 2;
        if (len == 126) {
            if (left < 4) break;
            len = (std::size_t{p[2]} << 8) | p[3];
            head = 4;
        } else if (len == 127) {
            return false;  // nothing this large is forwarded
        }
        if (!(p[1] & 0x80)) return false;  // clients mask
        if (left < head + 4 + len) break;
        unsigned char* payload = p + head + 4;
        const unsigned char* mask = p + head;
        for (std::size_t i = 0; i < len; i++) payload[i] ^= mask[i & 3];
        if (op == 8) return false;
        if (op == 1) message(c, std::string_view(reinterpret_cast<char*>(payload), len));
        at += head + 4 + len;
    }
    c.in.erase(0, at);
    return c.in.size() < (1u << 20);
}

void drop(Conn& c) {
    leave(c);
    if (!c.id.empty()) {
        auto it = by_id.find(c.id);
        if (it != by_id.end() && it->second == &c) by_id.erase(it);
    }
    ::close(c.fd);  // also takes it out of the epoll set
    auto it = conns.find(c.fd);
    dropped.push_back(std::move(it->second));
    conns.erase(it);
    c.fd = -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string address = "127.0.0.1";
    int port = 0;
    for (int i = 1; i + 1 < argc; i++) {
        if (std::strcmp(argv[i], "--address") == 0) address = argv[++i];
        else if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[++i]);
    }
    ::signal(SIGPIPE, SIG_IGN);
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1 ||
        ::bind(lfd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(lfd, 4096) != 0) {
        std::perror("listen");
        return 1;
    }
    socklen_t size = sizeof at;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&at), &size);
    std::printf("listening on http://%s:%d\n", address.c_str(), ntohs(at.sin_port));
    std::fflush(stdout);

    ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event lev{EPOLLIN, {.ptr = nullptr}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);
    epoll_event events[256];
    static char buffer[65536];
    for (;;) {
        dropped.clear();
        const int n = ::epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; i++) {
            if (events[i].data.ptr == nullptr) {
                for (;;) {
                    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0) break;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    auto c = std::make_unique<Conn>();
                    c->fd = fd;
                    epoll_event ev{EPOLLIN | EPOLLRDHUP, {.ptr = c.get()}};
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
                    conns[fd] = std::move(c);
                }
                continue;
            }
            Conn& c = *static_cast<Conn*>(events[i].data.ptr);
            if (c.fd < 0) continue;  // dropped in this batch
            if ((events[i].events & EPOLLOUT) && !c.out.empty()) {
                const ssize_t w = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                if (w > 0) c.out.erase(0, static_cast<std::size_t>(w));
                if (c.out.empty()) {
                    epoll_event ev{EPOLLIN | EPOLLRDHUP, {.ptr = &c}};
                    ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                }
            }
            if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                const ssize_t r = ::recv(c.fd, buffer, sizeof buffer, 0);
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                    drop(c);
                    continue;
                }
                if (r > 0) {
                    c.in.append(buffer, static_cast<std::size_t>(r));
                    if (!handle(c)) drop(c);
                }
            }
        }
    }
}
