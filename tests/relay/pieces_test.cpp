// Address classes, configuration parsing and rate limiting.
#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/ip/address.hpp>

#include "address.hpp"
#include "config.hpp"
#include "rate_limiter.hpp"

namespace ambly::relay {
namespace {

struct AddressCase {
    const char* address;
    const char* exact;
    const char* key;
    const char* site;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.address; }

class AddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressTest, Classifies) {
    const AddressCase& c = GetParam();
    const ClientAddress a = classify(boost::asio::ip::make_address(c.address));
    EXPECT_EQ(a.exact, c.exact);
    EXPECT_EQ(a.key, c.key);
    EXPECT_EQ(a.site, c.site);
}

INSTANTIATE_TEST_SUITE_P(Rows, AddressTest,
                         ::testing::Values(AddressCase{"203.0.113.9", "203.0.113.9", "203.0.113.9", "203.0.113.9"},
                                           AddressCase{"::ffff:203.0.113.9", "203.0.113.9", "203.0.113.9",
                                                       "203.0.113.9"},
                                           AddressCase{"127.0.0.2", "127.0.0.2", "127.0.0.2", "private"},
                                           AddressCase{"10.9.8.7", "10.9.8.7", "10.9.8.7", "private"},
                                           AddressCase{"172.31.255.1", "172.31.255.1", "172.31.255.1", "private"},
                                           AddressCase{"172.32.0.1", "172.32.0.1", "172.32.0.1", "172.32.0.1"},
                                           AddressCase{"192.168.0.1", "192.168.0.1", "192.168.0.1", "private"},
                                           AddressCase{"100.64.0.1", "100.64.0.1", "100.64.0.1", "private"},
                                           AddressCase{"169.254.3.3", "169.254.3.3", "169.254.3.3", "private"},
                                           AddressCase{"::1", "::1", "::/56", "private"},
                                           AddressCase{"fd00::1", "fd00::1", "fd00::/56", "private"},
                                           AddressCase{"fe80::1", "fe80::1", "fe80::/56", "private"},
                                           // Limits count a customer's /56; nearby play groups its /64.
                                           AddressCase{"2001:db8:a:b0c:c:d:e:f", "2001:db8:a:b0c:c:d:e:f",
                                                       "2001:db8:a:b00::/56", "2001:db8:a:b0c::/64"}),
                         [](const auto& info) {
                             std::string name = info.param.address;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// One host with a /56 has 256 /64s: limits count the network by the configured size.
TEST(AddressPrefixTest, IPv6CountsByTheConfiguredNetwork) {
    const auto a = boost::asio::ip::make_address("2001:db8:a:b0c:c:d:e:f");
    const std::pair<int, const char*> rows[] = {
        {64, "2001:db8:a:b0c::/64"}, {56, "2001:db8:a:b00::/56"}, {52, "2001:db8:a::/52"},
        {48, "2001:db8:a::/48"},     {60, "2001:db8:a:b00::/60"}, {128, "2001:db8:a:b0c:c:d:e:f/128"},
    };
    for (const auto& [bits, key] : rows) {
        const ClientAddress c = classify(a, bits);
        EXPECT_EQ(c.key, key) << bits;
        EXPECT_EQ(c.site, "2001:db8:a:b0c::/64") << bits;
    }
    EXPECT_EQ(classify(boost::asio::ip::make_address("2001:db8:a:b01::1")).key,
              classify(boost::asio::ip::make_address("2001:db8:a:bff::2")).key);
    EXPECT_EQ(classify(boost::asio::ip::make_address("203.0.113.9"), 48).key, "203.0.113.9");
}

TEST(ConfigTest, ReadsKeysCommentsAndBlanks) {
    Config c;
    apply_config_text(c,
                      "# relay settings\n"
                      "address = 0.0.0.0   # every interface\n"
                      "\n"
                      "  port=8080\r\n"
                      "data_dir = /var/lib/ambly-relay\n"
                      "keep_days = 30\n"
                      "idle_timeout = 45\n"
                      "max_connections = 500\n"
                      "max_connections_per_address = 20\n"
                      "ipv6_prefix = 48\n"
                      "max_proxy_waiting = 30\n"
                      "public_url = HTTPS://Relay.Example.org/\n",
                      "relay.conf");
    EXPECT_EQ(c.address, "0.0.0.0");
    EXPECT_EQ(c.port, 8080);
    EXPECT_EQ(c.data_dir, "/var/lib/ambly-relay");
    EXPECT_EQ(c.limits.keep_days, 30);
    EXPECT_EQ(c.limits.idle_timeout, std::chrono::seconds(45));
    EXPECT_EQ(c.limits.max_connections, 500u);
    EXPECT_EQ(c.limits.max_connections_per_address, 20u);
    EXPECT_EQ(c.limits.ipv6_prefix, 48);
    EXPECT_EQ(c.limits.max_proxy_waiting, 30u);
    EXPECT_EQ(c.public_url, "https://relay.example.org");
}

TEST(ConfigTest, RefusesBadLinesNamingThem) {
    const std::pair<const char*, const char*> cases[] = {
        {"port = 65536\n", "relay.conf:1"},
        {"port = 80x\n", "relay.conf:1"},
        {"\n\nportt = 80\n", "relay.conf:3: unknown setting \"portt\""},
        {"just words\n", "relay.conf:1: expected"},
        {"data_dir =\n", "data_dir is empty"},
        {"idle_timeout = 1\n", "relay.conf:1"},
        {"trusted_proxy = proxy.local\n", "trusted_proxy must be an IP address"},
        {"public_url = relay.example.org\n", "relay.conf:1: public_url must be"},
        {"public_url = https://relay.example.org/ws/join\n", "public_url must be"},
        {"public_url = wss://relay.example.org\n", "public_url must be"},
    };
    for (const auto& [text, message] : cases) {
        Config c;
        try {
            apply_config_text(c, text, "relay.conf");
            ADD_FAILURE() << "accepted: " << text;
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

TEST(ConfigTest, FlagsWinOverTheFileAndTheCommandComesFirst) {
    const std::string file = ::testing::TempDir() + "ambly-relay-flags.conf";
    FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("port = 1234\naddress = 10.0.0.1\ndata_dir = /srv/relay\n", f);
    std::fclose(f);
    const char* argv[] = {"ambly-relay", "feedback", "--config", file.c_str(), "--port=9", "--data-dir", "/tmp/x"};
    const CommandLine cmd = parse_command_line(7, argv);
    EXPECT_EQ(cmd.command, "feedback");
    EXPECT_EQ(cmd.config.port, 9);
    EXPECT_EQ(cmd.config.address, "10.0.0.1");
    EXPECT_EQ(cmd.config.data_dir, "/tmp/x");
    const char* bad[] = {"ambly-relay", "--verbose"};
    EXPECT_THROW(parse_command_line(2, bad), ConfigError);
    const char* dangling[] = {"ambly-relay", "--port"};
    EXPECT_THROW(parse_command_line(2, dangling), ConfigError);
}

TEST(ConfigTest, UnknownOptionsAreNamedAsSuchAndHelpAndVersionAreFlags) {
    struct Row {
        std::vector<const char*> args;
        const char* error;
    } rows[] = {
        {{"ambly-relay", "--bogus"}, "unknown option --bogus"},
        {{"ambly-relay", "--bogus", "x"}, "unknown option --bogus"},
        {{"ambly-relay", "--bogus=1"}, "unknown option --bogus"},
        {{"ambly-relay", "-x"}, "unknown option -x"},
        {{"ambly-relay", "serve"}, "unknown argument serve"},
        {{"ambly-relay", "--data-dir"}, "--data-dir needs a value"},
    };
    for (const Row& row : rows) {
        try {
            parse_command_line(static_cast<int>(row.args.size()), row.args.data());
            ADD_FAILURE() << row.args[1] << " was taken";
        } catch (const ConfigError& e) {
            EXPECT_STREQ(e.what(), row.error);
        }
    }
    const char* version[] = {"ambly-relay", "--version"};
    EXPECT_TRUE(parse_command_line(2, version).version);
    const char* help[] = {"ambly-relay", "-h"};
    EXPECT_TRUE(parse_command_line(2, help).help);
}

TEST(ConfigTest, DefaultDataFolderFollowsXdg) {
    auto env = [](std::map<std::string, std::string> vars) {
        return [vars](const char* name) -> std::optional<std::string> {
            auto it = vars.find(name);
            return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
    };
    EXPECT_EQ(default_data_dir(env({{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}})), "/x/data/ambly-relay");
    EXPECT_EQ(default_data_dir(env({{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}})), "/h/.local/share/ambly-relay");
    EXPECT_EQ(default_data_dir(env({})), std::nullopt);
}

TEST(ConfigTest, TheSocketPathComesFromTheEnvironmentAndAnUnknownOneIsRefused) {
    const std::pair<const char*, SocketIoChoice> cases[] = {{"", SocketIoChoice::automatic},
                                                            {"auto", SocketIoChoice::automatic},
                                                            {"epoll", SocketIoChoice::epoll},
                                                            {"io_uring", SocketIoChoice::io_uring}};
    for (const auto& [value, choice] : cases) {
        Config c;
        c.socket_io = SocketIoChoice::epoll;
        apply_environment(c, [value = std::string(value)](const char* name) -> std::optional<std::string> {
            if (std::string(name) == "AMBLY_RELAY_IO" && !value.empty()) return value;
            return std::nullopt;
        });
        EXPECT_EQ(c.socket_io, choice) << value;
    }
    Config c;
    EXPECT_THROW(apply_environment(c, [](const char*) { return std::optional<std::string>("kqueue"); }), ConfigError);
}

TEST(RateLimiterTest, BucketGivesItsBurstThenOnePerPeriod) {
    const auto t0 = Clock::now();
    TokenBucket b(Rate{3, std::chrono::seconds(10)}, t0);
    EXPECT_TRUE(b.take(t0));
    EXPECT_TRUE(b.take(t0));
    EXPECT_TRUE(b.take(t0));
    EXPECT_FALSE(b.take(t0));
    EXPECT_FALSE(b.take(t0 + std::chrono::seconds(9)));
    EXPECT_TRUE(b.take(t0 + std::chrono::seconds(10)));
    EXPECT_FALSE(b.take(t0 + std::chrono::seconds(10)));
    // A long pause refills to the burst, not beyond.
    const auto later = t0 + std::chrono::hours(1);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.take(later));
    EXPECT_FALSE(b.take(later));
}

TEST(RateLimiterTest, KeyedLimiterKeepsKeysApartAndForgetsTheOldestPastItsCapacity) {
    const auto t0 = Clock::now();
    KeyedLimiter limiter(Rate{1, std::chrono::hours(1)}, 2);
    EXPECT_TRUE(limiter.take("a", t0));
    EXPECT_FALSE(limiter.take("a", t0));
    EXPECT_TRUE(limiter.take("b", t0));
    EXPECT_FALSE(limiter.take("a", t0));  // "a" is now the most recently used
    EXPECT_TRUE(limiter.take("c", t0));   // forgets "b", the least recently used
    EXPECT_EQ(limiter.tracked(), 2u);
    EXPECT_FALSE(limiter.take("a", t0));
    EXPECT_TRUE(limiter.take("b", t0));
}

}  // namespace
}  // namespace ambly::relay
