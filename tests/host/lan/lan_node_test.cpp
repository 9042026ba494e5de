// The LAN node with a fake discovery and real loopback sockets: two nodes in one process talk to
// each other, and raw sockets play the peers that misbehave.
#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

#include "lan_fixture.hpp"

namespace ambly::lan {
namespace {

using namespace testing_support;
using ::testing::ElementsAre;

// Both nodes list each other, as their browses would.
void pair_up(Node& a, Node& b) {
    introduce(a, b);
    introduce(b, a, "Alice");
}

// ---- roster

TEST(LanRoster, FollowsTheBrowseKeyedById) {
    Node a;
    const std::string me = a.start();
    const auto roster = [&] { return a.payloads("lan-peers"); };
    const auto step = [&](DiscoveryEvent e) {
        const std::size_t before = a.event_count();
        a.net->deliver(std::move(e));
        // Only a change to what the page lists (ids and names) publishes.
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

    // The same player announced again, on another address or port: nothing for the page.
    EXPECT_EQ(step(resolved("b1 #2._ambly-games._tcp.local", {{"id", "b1"}, {"name", "Bert"}})), 0u);
    EXPECT_EQ(step(resolved("b1 #2._ambly-games._tcp.local", {{"id", "b1"}, {"name", "Bert"}}, 2, {"10.0.0.77"})), 0u);
    EXPECT_EQ(step(removed("nobody._ambly-games._tcp.local")), 0u) << "nobody listed left";

    // A page that loaded again asks for the roster and gets what the last event said.
    EXPECT_EQ(peers_payload(a.state.peers()), roster().back());

    EXPECT_EQ(step(removed("c1._ambly-games._tcp.local")), 1u);
    EXPECT_EQ(roster().back(), json::parse(R"([{"id":"b1","name":"Bert"}])"));
    EXPECT_EQ(peers_payload(a.state.peers()), roster().back());
}

// ---- links between two nodes

TEST(LanLinks, LinesSentWhileConnectingFollowTheOpeningLineInOrder) {
    Node a, b(test_limits(), {{"USER", "bob"}});
    a.start();
    b.start();
    pair_up(a, b);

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
    for (const auto& [event, payload] : b.sink->events()) {
        if (event == "lan-peers") continue;
        EXPECT_EQ(event, "lan-inbound");
        break;
    }

    // And back on the inbound connection.
    b.state.send("in0", "reply");
    ASSERT_TRUE(eventually([&] { return a.lines("j0").size() == 1; }));
    EXPECT_EQ(a.lines("j0")[0], "reply");
}

TEST(LanLinks, ALastLineBeforeCloseIsDeliveredAndBothSidesSeeTheEnd) {
    Node a, b;
    a.start();
    b.start();
    pair_up(a, b);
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
    BlackHole hole;
    const int lfd = hole.listener.fd;
    const std::uint16_t port = hole.port;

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
}

// ---- inbound connections from raw sockets

std::string hello(const std::string& id) { return R"({"hello":")" + id + "\"}\n"; }

TEST(LanInbound, ABadOpeningLineIsClosedWithoutAnEventOrANumber) {
    Node a;
    a.start();
    list_player(a, "p1");
    const std::size_t listed = a.event_count();
    const std::pair<const char*, std::string> cases[] = {
        {"not JSON", "hello there\n"},
        {"hello a number", R"({"hello":42})"
                           "\n"},
        {"no hello", R"({"hi":"x"})"
                     "\n"},
        {"an array", R"(["hello","x"])"
                     "\n"},
        {"not UTF-8", "{\"hello\":\"\xff\"}\n"},
        {"nothing at all", ""},
    };
    for (const auto& [label, bytes] : cases) {
        Fd c(dial(a.port()));
        write_all(c.fd, bytes);
        ::shutdown(c.fd, SHUT_WR);
        EXPECT_TRUE(read_to_end(c.fd)) << label << ": the connection should be closed";
    }
    EXPECT_EQ(a.event_count(), listed);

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
    list_player(a, "p");
    const ReadCase cases[] = {
        {"CR LF removed", "one\r\ntwo\n", {"one", "two"}},
        {"only one CR removed", "x\r\r\n", {"x\r"}},
        {"empty lines skipped", "\n\r\nz\n\n", {"z"}},
        {"unterminated last line", "a\nlast", {"a", "last"}},
        {"invalid UTF-8 ends it", "fine\nbad\xc3\x28\nnever\n", {"fine"}},
        {"multi-byte UTF-8",
         "gr\xc3\xbc\xc3\x9f"
         "e\n",
         {"grüße"}},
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
    list_player(a, "p");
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
    pair_up(a, b);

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
    pair_up(a, c);
    list_player(a, "stuck");
    // c reads normally through its node; the raw socket below never reads.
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
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], "still here " + std::to_string((i - 1) * 16));
    EXPECT_EQ(a.closed_count("j0"), 0);
}

TEST(LanHardening, LinesFromManyThreadsNeverInterleave) {
    Node a, b;
    a.start();
    b.start();
    pair_up(a, b);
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

// ---- bounds whatever the network sends

// This process's threads, as /proc lists them.
std::size_t threads() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// Sockets of this network namespace still trying to connect (SYN-SENT) to loopback port `port`.
int connecting_to(std::uint16_t port) {
    std::ifstream in("/proc/self/net/tcp");
    std::string line;
    std::getline(in, line);
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "02" && std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16) == port) ++n;
    }
    return n;
}

TEST(LanBounds, CallersPastTheLinkCapAreTurnedAwayAndNoneCostsAThread) {
    LanLimits limits = test_limits();
    limits.max_links = 8;
    Node a(limits);
    a.start();
    list_player(a, "p");
    std::this_thread::sleep_for(100ms);
    const std::size_t before = threads();

    std::vector<Fd> callers;
    for (int i = 0; i < 40; ++i) {
        callers.emplace_back(dial(a.port()));
        write_all(callers.back().fd, hello("p"));
    }
    ASSERT_TRUE(eventually([&] { return a.payloads("lan-inbound").size() >= 8; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(a.payloads("lan-inbound").size(), 8u);
    EXPECT_EQ(a.state.node()->links_in_use(), 8u);
    EXPECT_LE(threads(), before) << "one I/O thread serves every link";
    int turned_away = 0;
    for (auto& c : callers) {
        receive_timeout(c.fd, 20ms);
        char ch;
        const ssize_t n = ::recv(c.fd, &ch, 1, 0);
        turned_away += n == 0 || (n < 0 && errno == ECONNRESET);
    }
    EXPECT_EQ(turned_away, 32);

    // An outbound link past the cap is refused at once.
    const auto t0 = Clock::now();
    a.state.connect("j0", "p");
    ASSERT_TRUE(eventually([&] { return a.closed_count("j0") == 1; }));
    EXPECT_LT(Clock::now() - t0, 300ms);

    // They leave: the next caller gets in.
    callers.clear();
    ASSERT_TRUE(eventually([&] { return a.state.node()->links_in_use() == 0; }));
    Fd late(dial(a.port()));
    write_all(late.fd, hello("p"));
    ASSERT_TRUE(eventually([&] { return a.payloads("lan-inbound").size() == 9; }));
}

TEST(LanBounds, AHelloIsAcceptedOnlyFromAListedPlayersOwnAddress) {
    Node a;
    a.start();
    list_player(a, "bob", 1, {"10.99.0.2"});  // bob plays from another machine
    list_player(a, "carol", 1, {"::1", "127.0.0.1"});
    const std::size_t before = a.event_count();
    for (const std::string& id : std::vector<std::string>{"bob", "mallory", a.id()}) {
        Fd c(dial(a.port()));
        write_all(c.fd, hello(id) + "{\"t\":\"cancel\"}\n");
        EXPECT_TRUE(read_to_end(c.fd, 3s)) << id << " should be closed";
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(a.event_count(), before) << "a refused caller makes no event";

    Fd good(dial(a.port()));
    write_all(good.fd, hello("carol"));
    ASSERT_TRUE(eventually([&] { return a.payloads("lan-inbound").size() == 1; }));
    EXPECT_EQ(a.payloads("lan-inbound")[0], (json{{"conn", "in0"}, {"peer", "carol"}}));
}

TEST(LanBounds, AFloodIsHeldToTheLineRateThenCut) {
    LanLimits limits = test_limits();
    limits.line_rate = 50;
    limits.line_burst = 50;
    limits.max_held_back = 1s;
    Node a(limits);
    a.start();
    list_player(a, "p");
    Fd s(dial(a.port()));
    write_all(s.fd, hello("p"));
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        std::string chunk;
        for (int i = 0; i < 400; ++i)
            chunk += R"({"t":"move","m":1})"
                     "\n";
        const auto end = Clock::now() + 6s;
        while (!stop && Clock::now() < end) {
            const ssize_t n = ::send(s.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) break;
            if (n < 0) std::this_thread::sleep_for(1ms);
        }
    });
    const auto t0 = Clock::now();
    const bool cut = eventually([&] { return a.closed_count("in0") == 1; }, 5s);
    const std::chrono::duration<double> took = Clock::now() - t0;
    stop = true;
    flood.join();
    ASSERT_TRUE(cut) << "a link that never catches up is cut";
    EXPECT_LT(took.count(), 3.5);
    const std::size_t delivered = a.lines("in0").size();
    EXPECT_GE(delivered, 50u);
    EXPECT_LE(delivered, 50 + 50 * took.count() + 5) << "no faster than the rate";
}

TEST(LanBounds, APageThatDoesNotTakeLinesStopsTheReadingThenTheLinkIsCut) {
    auto page = std::make_shared<SlowPage>();
    LanLimits limits = test_limits();
    limits.line_rate = 1e6;
    limits.line_burst = 1e6;
    limits.max_held_back = 1500ms;
    Node a(page, limits);
    list_player(a, "p");
    Fd s(dial(a.port()));
    std::string lines = hello("p");
    for (int i = 0; i < 500; ++i) lines += "line " + std::to_string(i) + "\n";
    write_all(s.fd, lines);
    ASSERT_TRUE(eventually([&] { return a.lines("in0").size() >= 16; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(a.lines("in0").size(), 16u) << "reading stops while the page holds 16 lines";

    // The page takes what it has: the rest follows, in order.
    ASSERT_TRUE(eventually([&] {
        page->take_all();
        return a.lines("in0").size() == 500;
    }));
    const auto got = a.lines("in0");
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], "line " + std::to_string(i));
    page->take_all();

    // Now the page stops taking them for good: the link is cut and reported.
    for (int i = 0; i < 100; ++i) write_all(s.fd, "more\n");
    ASSERT_TRUE(eventually([&] { return a.closed_count("in0") == 1; }, 4s));
    EXPECT_LE(a.lines("in0").size(), 500u + 16u);
}

TEST(LanBounds, ASearchConnectsToAFewPlayersAtATime) {
    LanLimits limits = test_limits();
    limits.max_dialing = 2;
    limits.connect_attempt = 1500ms;
    Node a(limits);
    a.start();
    BlackHole hole;
    const std::uint16_t port = hole.port;
    for (int i = 0; i < 8; ++i) list_player(a, "far" + std::to_string(i), port);

    const int fillers_connecting = connecting_to(port);
    for (int i = 0; i < 8; ++i) a.state.connect("j" + std::to_string(i), "far" + std::to_string(i));
    int most = 0;
    for (int i = 0; i < 40; ++i) {
        most = std::max(most, connecting_to(port) - fillers_connecting);
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(most, 2) << "attempts in progress at once";
    // Each waits its turn and is given up in the end.
    ASSERT_TRUE(eventually(
        [&] {
            int n = 0;
            for (int i = 0; i < 8; ++i) n += a.closed_count("j" + std::to_string(i));
            return n == 8;
        },
        15s));
}

TEST(LanBounds, AStormOfAnnouncementsReachesThePageAsOneBoundedRosterAtATime) {
    auto page = std::make_shared<SlowPage>();
    LanLimits limits = test_limits();
    limits.max_roster = 10;
    Node a(page, limits);
    for (int i = 0; i < 500; ++i) {
        const std::string id = "x" + std::to_string(i);
        a.net->deliver(resolved(id + "._ambly-games._tcp.local", {{"id", id}}, 1, {"10.99.0.9"}));
    }
    ASSERT_TRUE(eventually([&] { return a.payloads("lan-peers").size() == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(a.payloads("lan-peers").size(), 1u) << "one roster on its way to the page at a time";
    page->take_all();
    ASSERT_TRUE(eventually([&] { return a.payloads("lan-peers").size() == 2; }));
    EXPECT_EQ(a.payloads("lan-peers").back().size(), 10u);
    page->take_all();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(a.payloads("lan-peers").size(), 2u) << "nothing changed since";
}

TEST(LanBounds, NoSocketIsTakenWhileDescriptorsAreShort) {
    rlimit rl{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur == RLIM_INFINITY) GTEST_SKIP() << "no open-file limit";
    LanLimits limits = test_limits();
    limits.descriptor_reserve = rl.rlim_cur;  // more than can ever be free
    Node a(limits);
    a.start();
    list_player(a, "p");
    const std::size_t before = a.event_count();
    Fd c(dial(a.port()));
    write_all(c.fd, hello("p"));
    EXPECT_TRUE(read_to_end(c.fd, 3s)) << "closed at accept";
    EXPECT_EQ(a.event_count(), before);
    a.state.connect("j0", "p");
    EXPECT_TRUE(eventually([&] { return a.closed_count("j0") == 1; }, 500ms));
}

// A page that answers every event by calling a LAN command at once, from the thread that raised it.
class EagerPage : public testing::RecordingSink {
public:
    LanState* state = nullptr;
    void emit(const std::string& event, const nlohmann::json& payload) override {
        RecordingSink::emit(event, payload);
        if (state) state->send("elsewhere", "x");
    }
};

TEST(LanBounds, NoEventIsRaisedWhileACommandHoldsTheLanLock) {
    auto page = std::make_shared<EagerPage>();
    LanLimits limits = test_limits();
    limits.max_links = 1;
    Node a(page, limits);
    page->state = &a.state;
    list_player(a, "p", 9);
    // Refused at the cap, unknown, given up: each "lan-closed" must come from no command's thread,
    // or the page's answer would wait for the lock its own command holds.
    auto done = std::async(std::launch::async, [&] {
        a.state.connect("j0", "p");
        a.state.connect("j1", "p");
        a.state.connect("j2", "nobody");
        a.state.close("j0");
    });
    ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return a.closed_count("j1") == 1 && a.closed_count("j2") == 1; }));
}

}  // namespace
}  // namespace ambly::lan
