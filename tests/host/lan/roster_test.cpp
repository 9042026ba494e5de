// The roster: keyed by player id, bounded, and the one that says whether a caller is who it claims.
#include <gtest/gtest.h>

#include "lan/roster.hpp"

namespace ambly::lan {
namespace {

using boost::asio::ip::make_address;

DiscoveryEvent resolved(const std::string& id, std::vector<std::string> addrs = {"10.0.0.2"}) {
    DiscoveryEvent e;
    e.fullname = id + "._ambly-games._tcp.local";
    e.text = {{"id", id}, {"name", "N" + id}};
    e.port = 4000;
    for (const auto& a : addrs) e.addrs.push_back(make_address(a));
    return e;
}

TEST(LanRosterBound, AnnouncementsPastTheBoundAreIgnoredUntilSomeoneLeaves) {
    Roster roster("me", 3);
    for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(roster.apply(resolved(id)));
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(roster.apply(resolved("x" + std::to_string(i))));
    EXPECT_EQ(roster.size(), 3u);
    // A listed player still changes: a new address is taken, though the page lists nothing new.
    EXPECT_FALSE(roster.apply(resolved("b", {"10.0.0.9"})));
    EXPECT_TRUE(roster.vouches_for("b", make_address("10.0.0.9")));
    EXPECT_FALSE(roster.vouches_for("b", make_address("10.0.0.2")));
    DiscoveryEvent renamed = resolved("b", {"10.0.0.9"});
    renamed.text = {{"id", "b"}, {"name", "Bea"}};
    EXPECT_TRUE(roster.apply(renamed));
    // One leaves: the next announcement fits.
    DiscoveryEvent gone;
    gone.kind = DiscoveryEvent::Kind::Removed;
    gone.fullname = "a._ambly-games._tcp.local";
    EXPECT_TRUE(roster.apply(gone));
    EXPECT_FALSE(roster.apply(gone)) << "already gone";
    EXPECT_TRUE(roster.apply(resolved("x1")));
    EXPECT_EQ(roster.size(), 3u);
    EXPECT_TRUE(roster.find("x1"));
    EXPECT_FALSE(roster.find("a"));
}

struct CallerCase {
    const char* label;
    const char* id;
    const char* address;
    bool admitted;
};

TEST(LanRosterBound, ACallerIsWhoTheRosterSays) {
    Roster roster("me", 8);
    roster.apply(resolved("bob", {"10.0.0.2", "fd00::2"}));
    roster.apply(resolved("carol", {"10.0.0.3"}));
    const CallerCase cases[] = {
        {"listed, from its address", "bob", "10.0.0.2", true},
        {"listed, from its other address", "bob", "fd00::2", true},
        {"an IPv4 address written as IPv6", "bob", "::ffff:10.0.0.2", true},
        {"listed, from another player's address", "bob", "10.0.0.3", false},
        {"listed, from an address nobody has", "carol", "10.0.0.66", false},
        {"not listed", "mallory", "10.0.0.2", false},
        {"our own id", "me", "10.0.0.2", false},
    };
    for (const auto& c : cases) EXPECT_EQ(roster.vouches_for(c.id, make_address(c.address)), c.admitted) << c.label;
}

}  // namespace
}  // namespace ambly::lan
