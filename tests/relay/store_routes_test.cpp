// The SQLite store and the HTTP routes: invite pages, feedback, poll votes and their limits.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "routes.hpp"

namespace ambly::relay {
namespace {

namespace http = boost::beast::http;

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ambly-relay-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

TEST(StoreTest, KeepsWhatWasStoredAcrossReopeningVerbatim) {
    TempFolder dir;
    const std::string tricky = "it's \"quoted\"'); DROP TABLE feedback; --\nsecond line ✓";
    {
        Store store(dir.path() / "relay.db");
        store.add_feedback("2026-01-01T00:00:00Z", tricky, "0.0.1", "linux");
        store.put_vote("2026-01-01T00:00:00Z", "id-1", "up");
        store.put_vote("2026-01-02T00:00:00Z", "id-1", "down");  // the last vote wins
        store.put_vote("2026-01-02T00:00:00Z", "id-2", "up");
    }
    Store store(dir.path() / "relay.db");
    const auto rows = store.feedback();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, tricky);
    EXPECT_EQ(rows[0].os, "linux");
    EXPECT_EQ(store.votes().up, 1u);
    EXPECT_EQ(store.votes().down, 1u);
    EXPECT_EQ(store.forget_before("2026-01-01T12:00:00Z"), 1u);  // the feedback; both votes are newer
    EXPECT_TRUE(store.feedback().empty());
    EXPECT_EQ(store.votes().up + store.votes().down, 2u);
}

TEST(StoreTest, ReportsAFileItCannotOpen) { EXPECT_THROW(Store("/nonexistent-folder/relay.db"), StoreError); }

class RoutesTest : public ::testing::Test {
protected:
    Response call(http::verb verb, const std::string& target, const std::string& body = {},
                  const char* from = "203.0.113.7") {
        Request req(verb, target, 11);
        req.body() = body;
        req.prepare_payload();
        return routes.handle(req, classify(boost::asio::ip::make_address(from)), now);
    }
    Response post_feedback(const std::string& body, const char* from = "203.0.113.7") {
        return call(http::verb::post, "/api/feedback", body, from);
    }
    TempFolder dir;
    Store store{dir.path() / "relay.db"};
    Limits limits;
    Metrics metrics;
    OfficeAndNetworkRule rule;
    MemoryPresence presence;
    Registry registry{rule, presence, metrics, limits};
    std::vector<std::string> logged;
    Routes routes{store, metrics, registry, limits,
                  [this](LogLevel, std::string_view line) { logged.emplace_back(line); }};
    Clock::time_point now = Clock::now();
};

TEST_F(RoutesTest, JoinPageForValidCodesOnly) {
    const std::pair<const char*, const char*> valid[] = {{"/join/K7M2QX", "K7M2QX"},
                                                         {"/join/k7m2qx/", "K7M2QX"},
                                                         {"/join/ab12", "AB12"},
                                                         {"/join/ABCDEFGHJKMN", "ABCDEFGHJKMN"}};
    for (const auto& [target, code] : valid) {
        const Response res = call(http::verb::get, target);
        ASSERT_EQ(res.result(), http::status::ok) << target;
        EXPECT_NE(res.body().find(std::string("href=\"ambly://join/") + code + "\""), std::string::npos) << target;
        EXPECT_NE(res.body().find("Open in Ambly"), std::string::npos);
        EXPECT_EQ(res.body().find("http"), std::string::npos) << "no outside resources";
        EXPECT_NE(res["Content-Security-Policy"].find("default-src 'none'"), std::string::npos);
    }
    for (const char* target : {"/join/ABC", "/join/ABCDEFGHJKMNP", "/join/AB-CD", "/join/AB%20CD", "/join/ABCD//",
                               "/join/", "/join", "/join/ABCD/x", "/joinABCD"}) {
        EXPECT_EQ(call(http::verb::get, target).result(), http::status::not_found) << target;
    }
}

// The invite page's link names the relay as its reader reached it, so an app on no relay or another
// one can ask to use this one; only an address the app's relay setting would take is handed on.
TEST_F(RoutesTest, JoinLinkNamesTheRelayFromTheHostItWasAskedFor) {
    const std::pair<const char*, const char*> cases[] = {
        // Reached in clear on this machine or a private address: the link stays in clear.
        {"127.0.0.1:47822", "ambly://join/K7M2QX?relay=http://127.0.0.1:47822\""},
        {"localhost:47822", "ambly://join/K7M2QX?relay=http://localhost:47822\""},
        {"192.168.1.20:47822", "ambly://join/K7M2QX?relay=http://192.168.1.20:47822\""},
        {"10.1.2.3", "ambly://join/K7M2QX?relay=http://10.1.2.3\""},
        // Anywhere else the app takes no relay in clear: the link says https.
        {"relay.example.org", "ambly://join/K7M2QX?relay=https://relay.example.org\""},
        {"Relay.Example.ORG:8443", "ambly://join/K7M2QX?relay=https://relay.example.org:8443\""},
        {"127.0.0.1.example.org", "ambly://join/K7M2QX?relay=https://127.0.0.1.example.org\""},
        {"172.32.0.1:47822", "ambly://join/K7M2QX?relay=https://172.32.0.1:47822\""},
        // Not an address the app takes: the link goes without one.
        {"[::1]:47822", "ambly://join/K7M2QX\""},
        {"user@relay.example.org", "ambly://join/K7M2QX\""},
        {"relay.example.org:0", "ambly://join/K7M2QX\""},
        {"relay.example.org:99999", "ambly://join/K7M2QX\""},
        {"evil.org\"><script>", "ambly://join/K7M2QX\""},
        {"", "ambly://join/K7M2QX\""},
    };
    for (const auto& [host, link] : cases) {
        Request req(http::verb::get, "/join/k7m2qx", 11);
        req.set(http::field::host, host);
        const Response res = routes.handle(req, classify(boost::asio::ip::make_address("203.0.113.7")), now);
        ASSERT_EQ(res.result(), http::status::ok) << host;
        EXPECT_NE(res.body().find(std::string("href=\"") + link), std::string::npos) << host << "\n" << res.body();
        EXPECT_EQ(res.body().find("<script>"), std::string::npos) << host;
    }
}

TEST_F(RoutesTest, JoinLinkNamesThePublicUrlBehindAProxy) {
    Routes behind{store, metrics, registry, limits, [](LogLevel, std::string_view) {}, "https://relay.example.org"};
    Request req(http::verb::get, "/join/K7M2QX/", 11);
    req.set(http::field::host, "127.0.0.1:47822");  // as the proxy passes it on
    const Response res = behind.handle(req, classify(boost::asio::ip::make_address("127.0.0.1")), now);
    EXPECT_NE(res.body().find("href=\"ambly://join/K7M2QX?relay=https://relay.example.org\""), std::string::npos)
        << res.body();

    // A public address in clear is one no app would take: handed out as https.
    const std::pair<const char*, const char*> clear[] = {
        {"http://relay.example.org:8080", "relay=https://relay.example.org:8080\""},
        {"http://192.168.1.5:47822", "relay=http://192.168.1.5:47822\""},
    };
    for (const auto& [url, link] : clear) {
        Routes in_clear{store, metrics, registry, limits, [](LogLevel, std::string_view) {}, url};
        const Response r = in_clear.handle(req, classify(boost::asio::ip::make_address("127.0.0.1")), now);
        EXPECT_NE(r.body().find(link), std::string::npos) << url << "\n" << r.body();
    }
}

TEST_F(RoutesTest, JoinPageSaysWhereToGetAmbly) {
    const Response res = call(http::verb::get, "/join/K7M2QX");
    EXPECT_NE(res.body().find("No Ambly yet?"), std::string::npos) << res.body();
    EXPECT_NE(res.body().find("Debian package <code>ambly</code>"), std::string::npos) << res.body();
    EXPECT_NE(res.body().find("the Install section of Ambly's README"), std::string::npos) << res.body();
}

TEST_F(RoutesTest, HealthMetricsAndUnknownPaths) {
    EXPECT_EQ(call(http::verb::get, "/healthz").result(), http::status::ok);
    const Response m = call(http::verb::get, "/metrics");
    EXPECT_EQ(m.result(), http::status::ok);
    EXPECT_NE(m.body().find("ambly_relay_connections 0"), std::string::npos);
    EXPECT_NE(m.body().find("# TYPE ambly_relay_forwards_total counter"), std::string::npos);
    EXPECT_EQ(call(http::verb::get, "/nothing").result(), http::status::not_found);
    EXPECT_EQ(call(http::verb::get, "/api/feedback").result(), http::status::method_not_allowed);
    EXPECT_EQ(call(http::verb::get, "/ws").result(), http::status::upgrade_required);
}

TEST_F(RoutesTest, FeedbackIsCheckedStoredAndAnsweredWithCors) {
    const std::string too_long(limits.max_feedback_bytes + 1, 'x');
    const std::string bad[] = {"not json",
                               "[]",
                               R"({"version":"0.0.1","os":"linux"})",
                               R"({"text":"   \n","version":"0.0.1","os":"linux"})",
                               R"({"text":42,"version":"0.0.1","os":"linux"})",
                               R"({"text":"hi there","os":"linux"})",
                               R"({"text":"hi there","version":"0.0.1-a-very-long-version-text-here","os":"linux"})",
                               nlohmann::json{{"text", too_long}, {"version", "0.0.1"}, {"os", "linux"}}.dump()};
    for (std::size_t i = 0; i < std::size(bad); ++i) {
        // A fresh address per case keeps the rate limit out of the way.
        const std::string from = "198.51.100." + std::to_string(i + 1);
        EXPECT_EQ(post_feedback(bad[i], from.c_str()).result(), http::status::bad_request) << bad[i];
    }
    const Response ok = post_feedback(R"({"text":"Love it","version":"0.0.1","os":"linux"})");
    EXPECT_EQ(ok.result(), http::status::no_content);
    EXPECT_EQ(ok[http::field::access_control_allow_origin], "*");
    ASSERT_EQ(store.feedback().size(), 1u);
    EXPECT_EQ(store.feedback()[0].text, "Love it");
    const Response pre = call(http::verb::options, "/api/feedback");
    EXPECT_EQ(pre.result(), http::status::no_content);
    EXPECT_NE(pre[http::field::access_control_allow_headers].find("content-type"), std::string::npos);
}

TEST_F(RoutesTest, FeedbackFloodFromOneAddressGets429AndOthersGoOn) {
    const std::string body = R"({"text":"again","version":"0.0.1","os":"linux"})";
    for (int i = 0; i < 5; ++i) ASSERT_EQ(post_feedback(body).result(), http::status::no_content) << i;
    EXPECT_EQ(post_feedback(body).result(), http::status::too_many_requests);
    EXPECT_EQ(post_feedback(body, "203.0.113.8").result(), http::status::no_content);
    now += std::chrono::seconds(120);
    EXPECT_EQ(post_feedback(body).result(), http::status::no_content) << "one more after two minutes";
    EXPECT_EQ(post_feedback(body).result(), http::status::too_many_requests);
    EXPECT_EQ(store.feedback().size(), 7u);
    EXPECT_EQ(metrics.refused_http["feedback_rate"], 2u);
}

TEST_F(RoutesTest, PollKeepsOneVotePerInstall) {
    auto vote = [&](const std::string& body) { return call(http::verb::post, "/api/poll", body).result(); };
    EXPECT_EQ(vote(R"({"id":"3f2a-1","vote":"up"})"), http::status::no_content);
    EXPECT_EQ(vote(R"({"id":"3f2a-1","vote":"down"})"), http::status::no_content);
    EXPECT_EQ(vote(R"({"id":"9b-2","vote":"up"})"), http::status::no_content);
    EXPECT_EQ(vote(R"({"id":"9b-2","vote":"sideways"})"), http::status::bad_request);
    EXPECT_EQ(vote(R"({"id":"","vote":"up"})"), http::status::bad_request);
    EXPECT_EQ(vote(R"({"vote":"up"})"), http::status::bad_request);
    EXPECT_EQ(store.votes().up, 1u);
    EXPECT_EQ(store.votes().down, 1u);
}

}  // namespace
}  // namespace ambly::relay
