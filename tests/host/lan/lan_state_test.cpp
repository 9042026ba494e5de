// `lan_start` and the LAN commands before it: the identity, the advertisement, the browse and the
// failures, over a fake discovery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "lan_fixture.hpp"

namespace ambly::lan {
namespace {

using namespace testing_support;
using ::testing::ElementsAre;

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
    HostContext ctx(std::nullopt, table, std::make_shared<testing::RecordingSink>(),
                    std::make_shared<ProcessEnvironment>());
    register_lan_commands(ctx);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Reply r = table.call("lan_start", json::object());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error_text(), "Daemon not running");  // Avahi's own words
    }
    EXPECT_TRUE(table.call("lan_send", {{"conn", "j0"}, {"line", "x"}}).ok());
    EXPECT_FALSE(table.call("lan_connect", {{"conn", "j0"}, {"peer_id", "x"}}).ok());  // `peerId` is the name
}

}  // namespace
}  // namespace ambly::lan
