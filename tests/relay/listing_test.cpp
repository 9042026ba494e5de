// "peers" lists kept in step with what changes: the lists agree with a plain reference of the
// listing (every member of every shared group, lowest shared tier, closest then earliest, capped)
// through random joins, changes and leaves; only the players whose list changed get a frame; work
// and frames do not grow with a group that nobody's list changes in.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <random>
#include <tuple>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "registry.hpp"

namespace ambly::relay {
namespace {

using nlohmann::json;

struct Sink : ClientSink {
    std::vector<json> peers;  // every "peers" frame, parsed
    std::optional<unsigned short> closed;
    void send(const Frame& frame) override {
        json f = json::parse(*frame);
        if (f["t"] == "peers") peers.push_back(std::move(f));
    }
    void close_with(unsigned short code, const std::string&) override { closed = code; }
};

ClientAddress at(const std::string& address) { return classify(boost::asio::ip::make_address(address)); }

// Places of several tiers, so that players share groups at different tiers at once: the office
// (0), and with nearby on the network (0), a "city" by the address's third byte (1) and a
// "country" by its second (3).
class TieredRule : public ListingRule {
public:
    Listing listing(const Member& m) const override {
        Listing out;
        out.groups.push_back({"office:" + m.office, 0, std::nullopt});
        if (!m.nearby) return out;
        const auto dot1 = m.address.find('.'), dot2 = m.address.find('.', dot1 + 1),
                   dot3 = m.address.find('.', dot2 + 1);
        const std::string country = m.address.substr(dot1 + 1, dot2 - dot1 - 1);
        const std::string city = country + "." + m.address.substr(dot2 + 1, dot3 - dot2 - 1);
        out.groups.push_back({"site:" + m.site, 0, std::string("your network")});
        out.groups.push_back({"city:" + city, 1, "city " + city});
        out.groups.push_back({"country:" + country, 3, "country " + country});
        out.where = "your network";
        return out;
    }
};

// A presence that counts the members it walks over whole groups for, and apart from those the
// members read in order from a group's head.
class CountingPresence : public MemoryPresence {
public:
    mutable std::size_t visited = 0;
    mutable std::size_t read_in_order = 0;
    void for_each_member(const std::string& group, const std::function<void(const Member&)>& visit) const override {
        MemoryPresence::for_each_member(group, [&](const Member& m) {
            ++visited;
            visit(m);
        });
    }
    void for_each_in_order(const std::string& group, const std::function<bool(const Member&)>& visit) const override {
        MemoryPresence::for_each_in_order(group, [&](const Member& m) {
            ++read_in_order;
            return visit(m);
        });
    }
};

struct Player {
    std::string name, office, address;
    bool nearby = false;
    unsigned long long since = 0;
};

// The listing as it was first written: every member of every group the player is in, each at the
// lowest tier of a shared group, sorted by tier, arrival and id, cut at `max`. `listings` holds
// each player's groups as the rule gives them.
json reference_peers(const std::string& me, const std::map<std::string, Player>& players,
                     const std::map<std::string, Listing>& listings, std::size_t max) {
    const Listing& mine = listings.at(me);
    std::vector<std::tuple<int, unsigned long long, std::string, std::string>> seen;
    for (const auto& [id, p] : players) {
        if (id == me) continue;
        int best = -1;
        for (const Group& theirs : listings.at(id).groups)
            for (const Group& g : mine.groups)
                if (g.key == theirs.key && (best < 0 || g.tier < best)) best = g.tier;
        if (best >= 0) seen.emplace_back(best, p.since, id, p.name);
    }
    std::sort(seen.begin(), seen.end());
    if (seen.size() > max) seen.resize(max);
    json list = json::array();
    for (const auto& [tier, since, id, name] : seen) list.push_back({{"id", id}, {"name", name}, {"tier", tier}});
    json out = {{"t", "peers"}, {"peers", list}};
    if (mine.where) out["where"] = *mine.where;
    return out;
}

class ListingTest : public ::testing::Test {
public:
    std::optional<Refusal> hello(Sink& sink, const std::string& id, const std::string& name, const std::string& office,
                                 bool nearby, const std::string& address) {
        return registry.hello(sink, Hello{id, name, office, nearby}, at(address), now);
    }
    Limits limits;
    Metrics metrics;
    TieredRule rule;
    CountingPresence presence;
    Registry registry{rule, presence, metrics, limits};
    Clock::time_point now = Clock::now();
};

TEST_F(ListingTest, ListsMatchTheReferenceAndOnlyChangedListsAreSent) {
    for (const std::size_t max : {std::size_t{4}, std::size_t{50}}) {
        SCOPED_TRACE("max_listed " + std::to_string(max));
        limits.max_listed = max;
        std::mt19937 rng(20261215 + static_cast<unsigned>(max));
        const int kIds = max == 4 ? 24 : 120;
        const int kSteps = max == 4 ? 1000 : 300;
        std::map<std::string, Player> players;               // connected, as the reference sees them
        std::map<std::string, std::unique_ptr<Sink>> sinks;  // by id
        std::map<std::string, json> expected;                // each connected player's current list
        unsigned long long arrivals = 0;
        const std::vector<std::string> offices = {"AAAA", "BBBB", "CCCC"};
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        auto address = [&] {
            return "198." + std::to_string(51 + pick(2)) + "." + std::to_string(pick(3)) + "." +
                   std::to_string(1 + pick(4));
        };

        for (int step = 0; step < kSteps; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const std::string id = "p" + std::to_string(pick(kIds));
            std::map<std::string, std::size_t> before;
            for (const auto& [pid, s] : sinks) before[pid] = s->peers.size();
            auto it = players.find(id);
            const int what = pick(10);
            if (it == players.end()) {  // a new socket
                Player p{"n" + std::to_string(pick(5)), offices[pick(3)], address(), pick(2) == 0, ++arrivals};
                auto sink = std::make_unique<Sink>();
                now += std::chrono::seconds(3);  // the per-address budget keeps up
                ASSERT_FALSE(hello(*sink, id, p.name, p.office, p.nearby, p.address));
                players[id] = p;
                sinks[id] = std::move(sink);
            } else if (what < 3) {  // gone
                registry.leave(*sinks[id]);
                players.erase(it);
                sinks.erase(id);
            } else {  // a hello on the same socket: the same, or one field changed
                Player& p = it->second;
                if (what == 4) p.name = "n" + std::to_string(pick(5));
                if (what == 5) p.office = offices[pick(3)];
                if (what == 6) p.nearby = !p.nearby;
                now += std::chrono::seconds(16);  // a change token back on both limits
                ASSERT_FALSE(hello(*sinks[id], id, p.name, p.office, p.nearby, p.address));
            }
            std::map<std::string, Listing> listings;
            for (const auto& [pid, p] : players) {
                const ClientAddress where = at(p.address);
                listings[pid] = rule.listing(Member{pid, p.name, p.office, p.nearby, where.exact, where.site, p.since});
            }
            for (const auto& [pid, s] : sinks) {
                const json want = reference_peers(pid, players, listings, max);
                const std::size_t got = s->peers.size() - (before.count(pid) ? before[pid] : 0);
                const bool changed = !expected.count(pid) || expected[pid] != want;
                if (pid == id && players.count(id)) {
                    EXPECT_EQ(got, 1u) << pid << ": every hello is answered once";
                } else {
                    EXPECT_EQ(got, changed ? 1u : 0u)
                        << pid << (changed ? ": its list changed" : ": its list did not change");
                }
                ASSERT_FALSE(s->peers.empty());
                ASSERT_EQ(s->peers.back(), want) << pid;
                expected[pid] = want;
            }
            for (auto e = expected.begin(); e != expected.end();)
                e = players.count(e->first) ? std::next(e) : expected.erase(e);
        }
        for (auto& [pid, s] : sinks) registry.leave(*s);
        EXPECT_EQ(registry.clients(), 0u);
    }
}

// An office of 2,000 whose lists show its first 50; one socket more or less, or a change, from
// someone none of them show.
class LargeOfficeTest : public ListingTest {
public:
    void SetUp() override {
        sinks.resize(kMembers);
        for (int i = 0; i < kMembers; ++i) {
            now += std::chrono::milliseconds(100);
            ASSERT_FALSE(hello(sinks[i], "m" + std::to_string(i), "M", "BIG1", false, address(i)));
        }
    }
    static std::string address(int i) { return "203.0." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200); }
    // Frames to the members, but for m3, whose own hellos the cases send.
    std::size_t frames_to_members() const {
        std::size_t n = 0;
        for (int i = 0; i < kMembers; ++i)
            if (i != 3) n += sinks[i].peers.size();
        return n;
    }
    static constexpr int kMembers = 2000;
    std::vector<Sink> sinks;
};

TEST_F(LargeOfficeTest, WorkAndFramesFollowWhatChanges) {
    struct Case {
        const char* what;
        std::function<void(LargeOfficeTest&)> act;
        std::size_t frames_to_members;  // besides the acting socket's own answer
        std::size_t read_in_order;      // members read for all the lists: the head once, or none
    };
    Sink late;
    const std::vector<Case> cases = {
        {"a late join",
         [&](LargeOfficeTest& t) { ASSERT_FALSE(t.hello(late, "late", "L", "BIG1", false, "192.0.2.9")); }, 0, 0},
        {"the same hello again",
         [&](LargeOfficeTest& t) { ASSERT_FALSE(t.hello(late, "late", "L", "BIG1", false, "192.0.2.9")); }, 0, 0},
        {"a late name change",
         [&](LargeOfficeTest& t) { ASSERT_FALSE(t.hello(late, "late", "L2", "BIG1", false, "192.0.2.9")); }, 0, 0},
        {"a late leave", [&](LargeOfficeTest& t) { t.registry.leave(late); }, 0, 0},
        {"a shown player's same hello",
         [&](LargeOfficeTest& t) { ASSERT_FALSE(t.hello(t.sinks[3], "m3", "M", "BIG1", false, address(3))); }, 0, 0},
        {"a late member's leave", [&](LargeOfficeTest& t) { t.registry.leave(t.sinks[1500]); }, 0, 0},
        {"a shown player's name change",
         [&](LargeOfficeTest& t) { ASSERT_FALSE(t.hello(t.sinks[3], "m3", "Renamed", "BIG1", false, address(3))); },
         kMembers - 2, 51},  // all but m3 and the one gone; one list for all past the first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        now += std::chrono::seconds(20);
        const std::size_t frames = frames_to_members();
        const std::size_t late_frames = late.peers.size();
        presence.visited = 0;
        presence.read_in_order = 0;
        c.act(*this);
        EXPECT_EQ(presence.read_in_order, c.read_in_order);
        EXPECT_EQ(frames_to_members() - frames, c.frames_to_members);
        if (c.frames_to_members == 0) {
            EXPECT_EQ(presence.visited, 0u) << "no group walked whole";
        }
        EXPECT_LE(late.peers.size() - late_frames, 1u);
    }
    ASSERT_EQ(late.peers.back()["peers"].size(), 50u);
    EXPECT_EQ(late.peers.back()["peers"][0]["id"], "m0");
    EXPECT_EQ(sinks[0].peers.back()["peers"][2]["name"], "Renamed");
}

// Every kind of change to a "hello" rewrites lists, so each is limited like an office change: per
// socket 4 at once then 1 per 15 s, per address 60 at once (first hellos included) then 1 per 2 s.
TEST_F(ListingTest, EveryKindOfChangeIsLimitedPerSocketAndPerAddress) {
    struct Change {
        const char* what;
        std::function<Hello(int)> nth;
        const char* reason;
    };
    const std::vector<Change> changes = {
        {"name",
         [](int i) {
             return Hello{"s", "name" + std::to_string(i), "OFFICE0", false};
         },
         "too many changes"},
        {"nearby",
         [](int i) {
             return Hello{"s", "S", "OFFICE0", i % 2 == 1};
         },
         "too many changes"},
        {"office",
         [](int i) {
             return Hello{"s", "S", "OFFICE" + std::to_string(i), false};
         },
         "too many office changes"},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        now += std::chrono::minutes(5);
        Sink s;
        ASSERT_FALSE(registry.hello(s, c.nth(0), at("203.0.113.7"), now));
        for (int i = 1; i <= 4; ++i) ASSERT_FALSE(registry.hello(s, c.nth(i), at("203.0.113.7"), now)) << i;
        EXPECT_FALSE(registry.hello(s, c.nth(4), at("203.0.113.7"), now)) << "the same hello again is no change";
        auto refused = registry.hello(s, c.nth(5), at("203.0.113.7"), now);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->code, kCloseTryLater);
        EXPECT_NE(refused->reason.find(c.reason), std::string::npos) << refused->reason;
        now += std::chrono::seconds(15);
        EXPECT_FALSE(registry.hello(s, c.nth(6), at("203.0.113.7"), now)) << "a token comes back after 15 s";
        registry.leave(s);
    }

    // One address: 30 sockets' first hellos and 30 changes take its 60; the next change is refused.
    now += std::chrono::minutes(5);
    std::vector<Sink> many(30);
    for (int i = 0; i < 30; ++i)
        ASSERT_FALSE(
            registry.hello(many[i], Hello{"a" + std::to_string(i), "A", "ADDR1", false}, at("198.51.100.3"), now));
    for (int i = 0; i < 30; ++i)
        ASSERT_FALSE(
            registry.hello(many[i], Hello{"a" + std::to_string(i), "B", "ADDR1", false}, at("198.51.100.3"), now));
    auto refused = registry.hello(many[0], Hello{"a0", "C", "ADDR1", false}, at("198.51.100.3"), now);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->metric, "hello_rate");
}

// Colleagues behind one office address: one of them whose app reconnects every second for two
// minutes is held to a player's allowance (12 at once, then 1 per 10 s), and his refusals cost the
// address nothing, so the others still join. Many ids from the address are still held to its 60.
TEST_F(ListingTest, OneRestlessPlayerBehindAnAddressDoesNotLockOutTheOthers) {
    int refused = 0;
    for (int k = 0; k < 120; ++k) {
        now += std::chrono::seconds(1);
        Sink s;
        if (const auto refusal = hello(s, "restless", "R", "NAT1", false, "198.51.100.9")) {
            EXPECT_EQ(refusal->code, kCloseTryLater);
            ++refused;
        }
        registry.leave(s);
    }
    // 12 at once and one per 10 s: about 12 + 12 accepted, the rest refused.
    EXPECT_GE(refused, 120 - 12 - 13);
    EXPECT_LE(refused, 120 - 12 - 11);

    std::vector<Sink> colleagues(40);
    for (int i = 0; i < 40; ++i)
        EXPECT_FALSE(hello(colleagues[i], "c" + std::to_string(i), "C", "NAT1", false, "198.51.100.9")) << i;
    // The address's own cap still holds for a stream of new ids.
    std::vector<Sink> strangers(40);
    int accepted = 0;
    for (int i = 0; i < 40; ++i)
        if (!hello(strangers[i], "x" + std::to_string(i), "X", "NAT1", false, "198.51.100.9")) ++accepted;
    EXPECT_LT(accepted, 40);
}

// 200 name changes from one socket, as fast as the message limit lets them come, into an office of
// 300 that shows it: the others hear of at most the 4 allowed, then the socket is closed.
TEST_F(ListingTest, ANameChangeFloodIsCutAfterItsBudget) {
    std::vector<Sink> office(300);
    for (int i = 0; i < 300; ++i) {
        now += std::chrono::seconds(2);
        ASSERT_FALSE(hello(office[i], "o" + std::to_string(i), "O", "FLOOD1", false,
                           "203.0.113." + std::to_string(1 + i % 200)));
    }
    std::size_t before = 0;
    for (int i = 1; i < 300; ++i) before += office[i].peers.size();
    int accepted = 0;
    for (int k = 0; k < 200; ++k) {
        if (hello(office[0], "o0", "flood" + std::to_string(k), "FLOOD1", false, "203.0.113.1")) break;
        ++accepted;
    }
    std::size_t after = 0;
    for (int i = 1; i < 300; ++i) after += office[i].peers.size();
    EXPECT_EQ(accepted, 4);
    EXPECT_EQ(after - before, 4u * 299u);
}

// A registry whose lists wait for the flush at the end of the event loop's turn, as the server
// runs it: `turn_end()` is that flush. Each frame a client gets is kept in order, with its object.
class OneTurnTest : public ::testing::Test {
public:
    struct OrderSink : ClientSink {
        std::vector<json> frames;
        std::vector<Frame> objects;
        std::optional<unsigned short> closed;
        void send(const Frame& frame) override {
            frames.push_back(json::parse(*frame));
            objects.push_back(frame);
        }
        void close_with(unsigned short code, const std::string&) override { closed = code; }
        std::size_t peers() const {
            return static_cast<std::size_t>(
                std::count_if(frames.begin(), frames.end(), [](const json& f) { return f["t"] == "peers"; }));
        }
    };

    // An office of `n` (o0 first), every hello answered and flushed; `changes` is each socket's
    // budget of changes at once.
    void open_office(int n, double changes) {
        limits.changes_per_connection = {changes, std::chrono::seconds(15)};
        limits.changes_per_address = {100000, std::chrono::seconds(1)};
        limits.changes_per_player = {100000, std::chrono::seconds(1)};
        registry = std::make_unique<Registry>(rule, presence, metrics, limits);
        registry->defer_peers([this] { ++scheduled; });
        office = std::vector<OrderSink>(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            ASSERT_FALSE(registry->hello(office[i], Hello{"o" + std::to_string(i), "O", "TURN1", false},
                                         at("203.0.113." + std::to_string(1 + i % 200)), now));
            turn_end();
        }
        scheduled = 0;
    }
    std::optional<Refusal> rename(int i, const std::string& name) {
        return registry->hello(office[i], Hello{"o" + std::to_string(i), name, "TURN1", false},
                               at("203.0.113." + std::to_string(1 + i % 200)), now);
    }
    void turn_end() { registry->flush(); }

    Limits limits;
    Metrics metrics;
    OfficeAndNetworkRule rule;
    CountingPresence presence;
    std::unique_ptr<Registry> registry;
    std::vector<OrderSink> office;
    int scheduled = 0;
    Clock::time_point now = Clock::now();
};

// 200 name changes in one turn from the first of an office of 300: each is answered, and one flush,
// in which the group is walked once, gives each other member one list, the last one; those past the
// first 51 share one frame.
TEST_F(OneTurnTest, ABurstOfChangesInOneTurnGivesEachMemberOneList) {
    open_office(300, 1000);
    std::vector<std::size_t> before;
    for (const OrderSink& s : office) before.push_back(s.frames.size());
    presence.visited = 0;
    for (int k = 0; k < 200; ++k) ASSERT_FALSE(rename(0, "flood" + std::to_string(k)));
    EXPECT_EQ(office[0].frames.size(), before[0] + 200) << "every hello answered at once";
    for (std::size_t i = 1; i < office.size(); ++i) EXPECT_EQ(office[i].frames.size(), before[i]) << "before the flush";
    EXPECT_EQ(scheduled, 1) << "one flush asked for";
    turn_end();
    EXPECT_EQ(presence.visited, 300u) << "the office walked once, not once per change";
    EXPECT_EQ(office[0].frames.size(), before[0] + 200) << "its list is the one it was answered with";
    std::set<const std::string*> shared;
    for (std::size_t i = 1; i < office.size(); ++i) {
        SCOPED_TRACE("o" + std::to_string(i));
        ASSERT_EQ(office[i].frames.size(), before[i] + 1) << "one list";
        const json& last = office[i].frames.back();
        EXPECT_EQ(last["peers"][0]["name"], "flood199");
        EXPECT_EQ(last["peers"].size(), 50u);
        if (i > 51) shared.insert(office[i].objects.back().get());
    }
    EXPECT_EQ(shared.size(), 1u) << "members shown the same list share its frame";
    turn_end();
    for (std::size_t i = 1; i < office.size(); ++i) EXPECT_EQ(office[i].frames.size(), before[i] + 1);
}

// What must not wait for the flush: a list goes before a "fwd" that follows the change it shows,
// and a socket closed for its changes first gets the list that others' changes in the same turn
// made.
TEST_F(OneTurnTest, AListStillGoesBeforeWhatFollowsItsChange) {
    open_office(3, 4);
    OrderSink newcomer;
    ASSERT_FALSE(registry->hello(newcomer, Hello{"new", "N", "TURN1", false}, at("198.51.100.1"), now));
    registry->fwd(newcomer, Fwd{"o1", "c", "{}"});
    ASSERT_GE(office[1].frames.size(), 2u);
    const auto n = office[1].frames.size();
    EXPECT_EQ(office[1].frames[n - 2]["t"], "peers");
    EXPECT_EQ(office[1].frames[n - 2]["peers"].back()["id"], "new") << "the list that shows the sender first";
    EXPECT_EQ(office[1].frames[n - 1]["t"], "fwd");

    turn_end();
    for (int k = 0; k < 4; ++k) ASSERT_FALSE(rename(2, "r" + std::to_string(k)));
    const std::size_t answers = office[2].peers();
    ASSERT_FALSE(rename(1, "renamed"));  // o2's list changes, in the flush to come
    ASSERT_TRUE(rename(2, "one too many"));
    EXPECT_EQ(office[2].peers(), answers + 1) << "its pending list, sent with the refusal";
    EXPECT_EQ(office[2].frames.back()["peers"][1]["name"], "renamed");
    turn_end();
    EXPECT_EQ(office[2].peers(), answers + 1) << "and not again";
    EXPECT_EQ(office[0].frames.back()["peers"][1]["name"], "r3");
}

}  // namespace
}  // namespace ambly::relay
