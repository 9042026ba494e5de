// The LAN subsystem with a fake discovery and real loopback sockets: two nodes in one process
// talk to each other, and raw sockets play the peers that misbehave.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "core/host_modules.hpp"
#include "fakes/fake_discovery.hpp"
#include "fakes/recording_sink.hpp"
#include "lan/identity.hpp"
#include "lan/instance_table.hpp"
#include "lan/lan_state.hpp"

namespace ambly::lan {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

template <typename P>
bool eventually(P predicate, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (predicate()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return predicate();
}

LanLimits test_limits() {
    LanLimits l;
    l.opening_line_timeout = 3s;
    l.close_linger = 1s;
    return l;
}

// One host's LAN side: its state, its fake network and the events it raised.
struct Node {
    explicit Node(LanLimits limits = test_limits(), std::map<std::string, std::string> env = {{"USER", "alice"}})
        : state(sink, net->factory(), std::make_shared<MapEnvironment>(std::move(env)), limits) {}
    ~Node() {
        if (auto node = state.node()) node->stop();
        net->end();
    }

    std::string start() {
        const auto r = state.start();
        EXPECT_FALSE(r.error) << *r.error;
        return r.id;
    }
    std::uint16_t port() { return state.node()->port(); }
    std::string id() { return state.node()->id; }

    // The payloads of every `event` raised so far, in order.
    std::vector<json> payloads(const std::string& event) const {
        std::vector<json> out;
        for (const auto& [name, payload] : sink->events())
            if (name == event) out.push_back(payload);
        return out;
    }
    // The lines received on `conn`, in order.
    std::vector<std::string> lines(const std::string& conn) const {
        std::vector<std::string> out;
        for (const auto& p : payloads("lan-line"))
            if (p["conn"] == conn) out.push_back(p["line"]);
        return out;
    }
    int closed_count(const std::string& conn) const {
        int n = 0;
        for (const auto& p : payloads("lan-closed")) n += p["conn"] == conn;
        return n;
    }
    std::size_t event_count() const { return sink->events().size(); }

    std::shared_ptr<testing::FakeNetwork> net = testing::FakeNetwork::make();
    std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
    LanState state;
};

DiscoveryEvent resolved(const std::string& fullname, TextProperties text, std::uint16_t port = 1,
                        std::vector<std::string> addrs = {"127.0.0.1"}) {
    DiscoveryEvent e;
    e.kind = DiscoveryEvent::Kind::Resolved;
    e.fullname = fullname;
    e.port = port;
    e.text = std::move(text);
    for (const auto& a : addrs) e.addrs.push_back(boost::asio::ip::make_address(a));
    return e;
}

DiscoveryEvent removed(const std::string& fullname) {
    DiscoveryEvent e;
    e.kind = DiscoveryEvent::Kind::Removed;
    e.fullname = fullname;
    return e;
}

// Makes `b` known to `a`, as a's browse would, and waits until a has listed it.
void introduce(Node& a, Node& b, const std::string& name = "Bob") {
    const std::size_t before = a.payloads("lan-peers").size();
    a.net->deliver(resolved(b.id() + "._ambly-games._tcp.local", {{"id", b.id()}, {"name", name}}, b.port()));
    ASSERT_TRUE(eventually([&] { return a.payloads("lan-peers").size() > before; }));
}

// ---- raw sockets for the peers the tests play themselves

int dial(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void receive_timeout(int fd, std::chrono::milliseconds t) {
    const timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Everything the other side sends until it ends its stream; nothing when it does not within `limit`.
std::optional<std::string> read_to_end(int fd, std::chrono::milliseconds limit = 5s) {
    receive_timeout(fd, limit);
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0 || errno == ECONNRESET) return out;
        return std::nullopt;
    }
}

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// ---- identity

struct NameCase {
    const char* label;
    std::map<std::string, std::string> env;
    const char* name;
};

TEST(LanIdentity, NameFromTheUserVariables) {
    const NameCase cases[] = {
        {"dotted", {{"USER", "jane.doe"}}, "Jane"},
        {"all capitals kept", {{"USER", "JOHN"}}, "JOHN"},
        {"digits only", {{"USER", "1234"}}, "Player"},
        {"leading digits and blanks split", {{"USER", "42 _mary_ann"}}, "Mary"},
        {"USERNAME when USER is absent", {{"USERNAME", "j.smith-2"}}, "J"},
        {"an empty USER is used", {{"USER", ""}, {"USERNAME", "bob"}}, "Player"},
        {"USER not UTF-8 falls back", {{"USER", "\xff\xfe"}, {"USERNAME", "carl"}}, "Carl"},
        {"neither", {}, "Player"},
        {"non-Latin letters", {{"USER", "émile"}}, "Émile"},
        {"upper case of more than one character", {{"USER", "ßen"}}, "SSen"},
        {"Greek", {{"USER", "σοφία.k"}}, "Σοφία"},
    };
    for (const auto& c : cases) EXPECT_EQ(player_name(MapEnvironment(c.env)), c.name) << c.label;
}

TEST(LanIdentity, IdIsHexNanosecondsThenHexPid) {
    EXPECT_EQ(player_id(0x1a2b, 0x3c), "1a2b3c");
    EXPECT_EQ(player_id(0, 1), "01");
    EXPECT_EQ(player_id(static_cast<unsigned __int128>(1) << 64, 255), "10000000000000000ff");
    const std::string id = player_id_now();
    std::ostringstream pid;
    pid << std::hex << ::getpid();
    EXPECT_TRUE(id.ends_with(pid.str()));
    EXPECT_GE(id.size(), 15u + pid.str().size());  // nanoseconds since 1970 take 15+ hex digits
}

// ---- lan_start

TEST(LanStart, AdvertisesAndBrowsesOnceAndReturnsTheSamePair) {
    Node a(test_limits(), {{"USER", "dana"}});
    const auto first = a.state.start();
    ASSERT_FALSE(first.error);
    EXPECT_EQ(first.name, "Dana");
    EXPECT_TRUE(first.id.ends_with([] {
        std::ostringstream s;
        s << std::hex << ::getpid();
        return s.str();
    }()));

    const auto adverts = a.net->adverts();
    ASSERT_EQ(adverts.size(), 1u);
    EXPECT_EQ(adverts[0].type, "_ambly-games._tcp.local.");
    EXPECT_EQ(adverts[0].instance, first.id);
    EXPECT_EQ(adverts[0].port, a.port());
    EXPECT_THAT(adverts[0].text, ElementsAre(std::pair<std::string, std::string>{"id", first.id},
                                             std::pair<std::string, std::string>{"name", "Dana"}));
    EXPECT_THAT(a.net->browsed(), ElementsAre("_ambly-games._tcp.local."));
    // The listener is really there.
    Fd probe(dial(a.port()));
    EXPECT_GE(probe.fd, 0);

    const auto second = a.state.start();
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.name, first.name);
    EXPECT_EQ(a.net->instances(), 1);
    EXPECT_EQ(a.event_count(), 0u);  // no roster before the browse reports anything
}

TEST(LanStart, FailureGivesTheFacilityTextAndALaterCallStartsOver) {
    Node a;
    a.net->fail_create = "Daemon not running";
    auto r = a.state.start();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, "Daemon not running");
    EXPECT_EQ(a.state.node(), nullptr);

    a.net->fail_create.reset();
    a.net->fail_publish = "Local name collision";
    r = a.state.start();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, "Local name collision");
    EXPECT_EQ(a.state.node(), nullptr);

    a.net->fail_publish.reset();
    r = a.state.start();
    ASSERT_FALSE(r.error);
    EXPECT_NE(a.state.node(), nullptr);
}

TEST(LanStart, CommandsBeforeAStartDoNothing) {
    Node a, b;
    b.start();
    a.state.connect("j0", b.id());
    a.state.send("j0", "hello");
    a.state.close("j0");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(a.event_count(), 0u);
    EXPECT_EQ(b.event_count(), 0u);
}

TEST(LanStart, WithoutAnAvahiDaemonTheCommandFailsWithItsText) {
    // A system bus address of our own that leads nowhere: the machine's Avahi is never reached.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ambly-test-no-bus", 1);
    CommandTable table;
    HostContext ctx(std::nullopt, table, std::make_shared<testing::RecordingSink>());
    register_lan_commands(ctx);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Reply r = table.call("lan_start", json::object());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error_text(), "Daemon not running");  // Avahi's own words
    }
    EXPECT_TRUE(table.call("lan_send", {{"conn", "j0"}, {"line", "x"}}).ok());
    EXPECT_FALSE(table.call("lan_connect", {{"conn", "j0"}, {"peer_id", "x"}}).ok());  // `peerId` is the name
}

// ---- roster

TEST(LanRoster, FollowsTheBrowseKeyedById) {
    Node a;
    const std::string me = a.start();
    const auto roster = [&] { return a.payloads("lan-peers"); };
    const auto step = [&](DiscoveryEvent e) {
        const std::size_t before = a.event_count();
        a.net->deliver(std::move(e));
        // Events that change nothing visible still publish; skipped ones publish nothing.
        std::this_thread::sleep_for(50ms);
        return a.event_count() - before;
    };

    EXPECT_EQ(step(resolved(me + "._ambly-games._tcp.local", {{"id", me}, {"name", "Alice"}})), 0u) << "our own";
    EXPECT_EQ(step(resolved("noid._ambly-games._tcp.local", {{"name", "Ghost"}})), 0u) << "no id";

    EXPECT_EQ(step(resolved("b1._ambly-games._tcp.local", {{"id", "b1"}, {"name", "Bob"}})), 1u);
    EXPECT_EQ(roster().back(), json::parse(R"([{"id":"b1","name":"Bob"}])"));

    EXPECT_EQ(step(resolved("c1._ambly-games._tcp.local", {{"id", "c1"}})), 1u);
    EXPECT_EQ(roster().back(), json::parse(R"([{"id":"b1","name":"Bob"},{"id":"c1","name":"Player"}])"));

    EXPECT_EQ(step(resolved("b1._ambly-games._tcp.local", {{"id", "b1"}, {"name", "Robert"}})), 1u);
    EXPECT_EQ(roster().back(), json::parse(R"([{"id":"b1","name":"Robert"},{"id":"c1","name":"Player"}])"));

    // Another instance advertising an id already listed replaces that entry.
    EXPECT_EQ(step(resolved("b1 #2._ambly-games._tcp.local", {{"id", "b1"}, {"name", "Bert"}})), 1u);
    EXPECT_EQ(roster().back(), json::parse(R"([{"id":"b1","name":"Bert"},{"id":"c1","name":"Player"}])"));

    EXPECT_EQ(step(removed("nobody._ambly-games._tcp.local")), 1u);
    EXPECT_EQ(roster().back(), json::parse(R"([{"id":"b1","name":"Bert"},{"id":"c1","name":"Player"}])"));

    EXPECT_EQ(step(removed("c1._ambly-games._tcp.local")), 1u);
    EXPECT_EQ(roster().back(), json::parse(R"([{"id":"b1","name":"Bert"}])"));
}

// ---- links between two nodes

TEST(LanLinks, LinesSentWhileConnectingFollowTheOpeningLineInOrder) {
    Node a, b(test_limits(), {{"USER", "bob"}});
    a.start();
    b.start();
    introduce(a, b);

    a.state.connect("j0", b.id());
    a.state.send("j0", R"({"t":"challenge"})");
    a.state.send("j0", "two\nlines");  // one line, the line feed a blank
    a.state.send("j0", "");            // an empty line is skipped by the receiver
    a.state.send("j0", "third");
    ASSERT_TRUE(eventually([&] { return b.lines("in0").size() == 3; }));
    EXPECT_THAT(b.lines("in0"), ElementsAre(R"({"t":"challenge"})", "two lines", "third"));
    const auto inbound = b.payloads("lan-inbound");
    ASSERT_EQ(inbound.size(), 1u);
    EXPECT_EQ(inbound[0], (json{{"conn", "in0"}, {"peer", a.id()}}));
    // lan-inbound comes before the first line.
    EXPECT_EQ(b.sink->events().front().first, "lan-inbound");

    // And back on the inbound connection.
    b.state.send("in0", "reply");
    ASSERT_TRUE(eventually([&] { return a.lines("j0").size() == 1; }));
    EXPECT_EQ(a.lines("j0")[0], "reply");
}

TEST(LanLinks, ALastLineBeforeCloseIsDeliveredAndBothSidesSeeTheEnd) {
    Node a, b;
    a.start();
    b.start();
    introduce(a, b);
    a.state.connect("j0", b.id());
    a.state.send("j0", "hi");
    ASSERT_TRUE(eventually([&] { return b.lines("in0").size() == 1; }));

    // The page sends "decline" and closes at once.
    b.state.send("in0", R"({"t":"decline"})");
    b.state.close("in0");
    ASSERT_TRUE(eventually([&] { return a.closed_count("j0") == 1; }));
    EXPECT_THAT(a.lines("j0"), ElementsAre(R"({"t":"decline"})"));
    ASSERT_TRUE(eventually([&] { return b.closed_count("in0") == 1; }));
    // A closed id takes nothing more, and each side was told exactly once.
    b.state.send("in0", "late");
    a.state.send("j0", "late");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(a.closed_count("j0"), 1);
    EXPECT_EQ(b.closed_count("in0"), 1);
    EXPECT_EQ(a.lines("j0").size(), 1u);
    EXPECT_EQ(b.lines("in0").size(), 1u);
}

TEST(LanLinks, AnUnknownPlayerIsClosedAtOnce) {
    Node a;
    a.start();
    const auto t0 = Clock::now();
    a.state.connect("j0", "nobody");
    ASSERT_TRUE(eventually([&] { return a.closed_count("j0") == 1; }));
    EXPECT_LT(Clock::now() - t0, 700ms);  // well under one 800 ms connection attempt
    EXPECT_TRUE(a.lines("j0").empty());
}

TEST(LanLinks, APlayerThatIsGoneCostsOneAttemptPerAddress) {
    Node a;
    a.start();
    // A port nobody listens on: loopback refuses at once, the IPv6 address is never routed.
    const int fd = dial(a.port());
    ::close(fd);
    a.net->deliver(resolved("gone._ambly-games._tcp.local", {{"id", "gone"}}, 9, {"::1", "127.0.0.1"}));
    ASSERT_TRUE(eventually([&] { return !a.payloads("lan-peers").empty(); }));
    a.state.connect("j0", "gone");
    ASSERT_TRUE(eventually([&] { return a.closed_count("j0") == 1; }, 5s));
}

TEST(LanLinks, GivingUpWhileConnectingEndsTheNewConnectionSilently) {
    LanLimits limits = test_limits();
    limits.connect_attempt = 4s;
    Node a(limits);
    a.start();
    // A listener whose accept queue is full: the kernel drops our connection request until room
    // appears, so the connection stays pending for as long as the test likes.
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(lfd, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t port = ntohs(addr.sin_port);
    std::vector<Fd> fillers;
    for (int i = 0; i < 2; ++i) {
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.emplace_back(f);
    }
    std::this_thread::sleep_for(100ms);

    a.net->deliver(resolved("slow._ambly-games._tcp.local", {{"id", "slow"}}, port));
    ASSERT_TRUE(eventually([&] { return !a.payloads("lan-peers").empty(); }));
    a.state.connect("j0", "slow");
    a.state.send("j0", "never");
    std::this_thread::sleep_for(200ms);
    a.state.close("j0");

    // Make room: the retried request gets through and our side finds the slot gone.
    std::string seen;
    const auto end = Clock::now() + 5s;
    ::fcntl(lfd, F_SETFL, O_NONBLOCK);
    while (Clock::now() < end && seen.find("hello") == std::string::npos) {
        const int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            std::this_thread::sleep_for(20ms);
            continue;
        }
        Fd conn(c);
        ::fcntl(c, F_SETFL, 0);
        if (auto got = read_to_end(c, 300ms)) seen += *got;
    }
    EXPECT_EQ(seen, R"({"hello":")" + a.id() + "\"}\n") << "the opening line, then the end; no queued line";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(a.closed_count("j0"), 0);
    ::close(lfd);
}

// ---- inbound connections from raw sockets

std::string hello(const std::string& id) { return R"({"hello":")" + id + "\"}\n"; }

TEST(LanInbound, ABadOpeningLineIsClosedWithoutAnEventOrANumber) {
    Node a;
    a.start();
    const std::pair<const char*, std::string> cases[] = {
        {"not JSON", "hello there\n"},
        {"hello a number", R"({"hello":42})" "\n"},
        {"no hello", R"({"hi":"x"})" "\n"},
        {"an array", R"(["hello","x"])" "\n"},
        {"not UTF-8", "{\"hello\":\"\xff\"}\n"},
        {"nothing at all", ""},
    };
    for (const auto& [label, bytes] : cases) {
        Fd c(dial(a.port()));
        write_all(c.fd, bytes);
        ::shutdown(c.fd, SHUT_WR);
        EXPECT_TRUE(read_to_end(c.fd)) << label << ": the connection should be closed";
    }
    EXPECT_EQ(a.event_count(), 0u);

    // White space around it and other members are fine; the numbering starts at 0.
    Fd good(dial(a.port()));
    write_all(good.fd, "  {\"v\":1, \"hello\" : \"p1\"}  \r\n");
    ASSERT_TRUE(eventually([&] { return a.payloads("lan-inbound").size() == 1; }));
    EXPECT_EQ(a.payloads("lan-inbound")[0], (json{{"conn", "in0"}, {"peer", "p1"}}));
}

struct ReadCase {
    const char* label;
    std::string bytes;  // after the opening line
    std::vector<std::string> lines;
};

TEST(LanInbound, LinesAsTheReaderFramesThem) {
    Node a;
    a.start();
    const ReadCase cases[] = {
        {"CR LF removed", "one\r\ntwo\n", {"one", "two"}},
        {"only one CR removed", "x\r\r\n", {"x\r"}},
        {"empty lines skipped", "\n\r\nz\n\n", {"z"}},
        {"unterminated last line", "a\nlast", {"a", "last"}},
        {"invalid UTF-8 ends it", "fine\nbad\xc3\x28\nnever\n", {"fine"}},
        {"multi-byte UTF-8", "gr\xc3\xbc\xc3\x9f" "e\n", {"grüße"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string conn = "in" + std::to_string(n++);
        Fd s(dial(a.port()));
        write_all(s.fd, hello("p") + c.bytes);
        ::shutdown(s.fd, SHUT_WR);
        ASSERT_TRUE(eventually([&] { return a.closed_count(conn) == 1; })) << c.label;
        EXPECT_EQ(a.lines(conn), c.lines) << c.label;
    }
}

// ---- what keeps a misbehaving peer from hurting anyone else

TEST(LanHardening, ACallerThatNeverSaysHelloIsClosedAfterTheTimeOut) {
    LanLimits limits = test_limits();
    limits.opening_line_timeout = 300ms;
    Node a(limits);
    a.start();
    Fd silent(dial(a.port()));
    Fd half(dial(a.port()));
    write_all(half.fd, R"({"hello":"sl)");  // never finished
    const auto t0 = Clock::now();
    EXPECT_TRUE(read_to_end(silent.fd, 3s));
    EXPECT_TRUE(read_to_end(half.fd, 3s));
    EXPECT_GE(Clock::now() - t0, 250ms);
    EXPECT_TRUE(eventually([&] { return a.state.node()->awaiting_opening() == 0; }));
    EXPECT_EQ(a.event_count(), 0u);
}

TEST(LanHardening, AnEndlessLineEndsTheConnection) {
    LanLimits limits = test_limits();
    limits.max_line = 64 * 1024;
    Node a(limits);
    a.start();
    Fd s(dial(a.port()));
    write_all(s.fd, hello("p") + "short\n");
    std::thread writer([fd = s.fd] {
        const std::string chunk(64 * 1024, 'x');
        for (int i = 0; i < 32; ++i) write_all(fd, chunk);  // 2 MiB without a line feed, or until cut
    });
    ASSERT_TRUE(eventually([&] { return a.closed_count("in0") == 1; }));
    writer.join();
    EXPECT_THAT(a.lines("in0"), ElementsAre("short"));

    // An over-long opening line is refused the same way.
    Fd big(dial(a.port()));
    write_all(big.fd, std::string(8 * 1024, ' '));
    EXPECT_TRUE(read_to_end(big.fd, 3s));
}

TEST(LanHardening, HundredsOfSilentCallersAreBoundedAndCommandsStayPrompt) {
    LanLimits limits = test_limits();
    limits.opening_line_timeout = 3s;
    limits.max_awaiting_opening = 32;
    Node a(limits), b;
    a.start();
    b.start();
    introduce(b, a);

    std::vector<Fd> silent;
    for (int i = 0; i < 300; ++i) silent.emplace_back(dial(a.port()));
    // Those beyond the bound are turned away at once.
    ASSERT_TRUE(eventually([&] { return a.state.node()->awaiting_opening() == 32; }));
    std::this_thread::sleep_for(300ms);
    int turned_away = 0;
    for (auto& s : silent) {
        receive_timeout(s.fd, 10ms);
        char c;
        turned_away += ::recv(s.fd, &c, 1, 0) == 0;
    }
    EXPECT_EQ(turned_away, 300 - 32);
    EXPECT_EQ(a.state.node()->awaiting_opening(), 32u);

    // The commands answer promptly throughout.
    const auto t0 = Clock::now();
    for (int i = 0; i < 100; ++i) {
        a.state.send("nothing", "x");
        a.state.start();
    }
    EXPECT_LT(Clock::now() - t0, 1s);  // a command stuck behind a silent caller would take seconds

    // Once the silent ones time out, a real caller gets in.
    ASSERT_TRUE(eventually([&] { return a.state.node()->awaiting_opening() == 0; }));
    b.state.connect("j0", a.id());
    b.state.send("j0", "made it");
    ASSERT_TRUE(eventually([&] { return a.lines("in0").size() == 1; }));
}

TEST(LanHardening, APeerThatNeverReadsIsCutWithoutBlockingAnyone) {
    LanLimits limits = test_limits();
    limits.max_unsent = 1024 * 1024;
    Node a(limits), b, c;
    a.start();
    b.start();
    c.start();
    introduce(a, c);
    // b reads normally through its node; the raw socket below never reads.
    Fd stuck(dial(a.port()));
    int small = 4096;
    ::setsockopt(stuck.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    write_all(stuck.fd, hello("stuck"));
    ASSERT_TRUE(eventually([&] { return a.payloads("lan-inbound").size() == 1; }));
    a.state.connect("j0", c.id());
    a.state.send("j0", "before");
    ASSERT_TRUE(eventually([&] { return c.lines("in0").size() == 1; }));

    const std::string line(64 * 1024, 'y');
    auto slowest = Clock::duration::zero();
    int sent = 0;
    for (; sent < 640 && a.closed_count("in0") == 0; ++sent) {  // up to 40 MiB
        const auto t0 = Clock::now();
        a.state.send("in0", line);
        slowest = std::max(slowest, Clock::now() - t0);
        if (sent % 16 == 0) a.state.send("j0", "still here " + std::to_string(sent));
    }
    ASSERT_TRUE(eventually([&] { return a.closed_count("in0") == 1; }));
    EXPECT_LT(sent, 640) << "the connection should have been cut long before 40 MiB";
    EXPECT_LT(slowest, 500ms) << "lan_send must not wait for the peer";

    // The other connection went on in order, untouched.
    const std::string last = "still here " + std::to_string((sent - 1) / 16 * 16);
    ASSERT_TRUE(eventually([&] { return !c.lines("in0").empty() && c.lines("in0").back() == last; }));
    const auto got = c.lines("in0");
    for (std::size_t i = 1; i < got.size(); ++i)
        EXPECT_EQ(got[i], "still here " + std::to_string((i - 1) * 16));
    EXPECT_EQ(a.closed_count("j0"), 0);
}

TEST(LanHardening, LinesFromManyThreadsNeverInterleave) {
    Node a, b;
    a.start();
    b.start();
    introduce(a, b);
    a.state.connect("j0", b.id());
    // Long lines from four senders at once: each must arrive whole, and each sender's in order.
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                a.state.send("j0", std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(20'000, 'a' + t));
        });
    for (auto& s : senders) s.join();
    ASSERT_TRUE(eventually([&] { return b.lines("in0").size() == 200; }));
    int next[4] = {};
    for (const auto& l : b.lines("in0")) {
        const int t = l[0] - '0';
        ASSERT_EQ(l, std::to_string(t) + ":" + std::to_string(next[t]) + ":" + std::string(20'000, 'a' + t));
        ++next[t];
    }
}

}  // namespace
}  // namespace ambly::lan

namespace ambly::lan {
namespace {

// ---- the responder's per-interface reports, merged per instance

TEST(LanInstances, OneEntryPerInstanceUntilItsLastPathGoes) {
    InstanceTable table;
    const auto v4 = boost::asio::ip::make_address("10.0.0.5");
    const auto v6 = boost::asio::ip::make_address("fd00::5");
    const std::string name = "p1._ambly-games._tcp.local";
    const InstanceTable::Path eth_v4{2, 0}, eth_v6{2, 1}, wifi_v4{3, 0};

    auto e = table.resolved(name, eth_v4, v4, 4000, {{"id", "p1"}, {"name", "Ann"}});
    EXPECT_EQ(e.kind, DiscoveryEvent::Kind::Resolved);
    EXPECT_THAT(e.addrs, ElementsAre(v4));

    e = table.resolved(name, eth_v6, v6, 4000, {{"id", "p1"}, {"name", "Ann"}});
    EXPECT_THAT(e.addrs, ElementsAre(v4, v6));
    // The same address seen on a second interface is listed once.
    e = table.resolved(name, wifi_v4, v4, 4000, {{"id", "p1"}, {"name", "Ann"}});
    EXPECT_THAT(e.addrs, ElementsAre(v4, v6));
    EXPECT_EQ(e.port, 4000);

    // Gone from one path: still listed, with what is left.
    e = table.removed(name, eth_v4);
    EXPECT_EQ(e.kind, DiscoveryEvent::Kind::Resolved);
    EXPECT_THAT(e.addrs, ElementsAre(v6, v4));
    e = table.removed(name, eth_v6);
    EXPECT_THAT(e.addrs, ElementsAre(v4));
    e = table.removed(name, wifi_v4);
    EXPECT_EQ(e.kind, DiscoveryEvent::Kind::Removed);
    EXPECT_EQ(e.fullname, name);

    // A removal of something never seen is still a removal.
    EXPECT_EQ(table.removed("x._ambly-games._tcp.local", eth_v4).kind, DiscoveryEvent::Kind::Removed);
}

}  // namespace
}  // namespace ambly::lan
