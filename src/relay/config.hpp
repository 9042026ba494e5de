#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "limits.hpp"

namespace ambly::relay {

inline constexpr std::uint16_t kDefaultPort = 47822;

// How the WebSocket sockets are read and written: io_uring where the kernel offers it, else epoll
// (auto), or one of them insisted on.
enum class SocketIoChoice { automatic, epoll, io_uring };

struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Everything the relay is told at start. Defaults, then the configuration file, then flags.
struct Config {
    std::string address = "127.0.0.1";
    std::uint16_t port = kDefaultPort;
    std::filesystem::path data_dir;  // empty: the per-user default (default_data_dir)
    // A reverse proxy (TLS) at this address: its connections are taken to come from the last
    // address it appended to X-Forwarded-For. Empty: the header is ignored.
    std::string trusted_proxy;
    // The relay's web address as players reach it ("https://host[:port]"), for the links its invite
    // pages hand out; behind a proxy the request's Host may not be it. Empty: each request's Host.
    std::string public_url;
    Limits limits;
    std::filesystem::path geo_db;  // places for nearby play (MaxMind City database); empty: none
    // Several relay processes share presence through this Redis server (see RedisUrl); empty: this
    // process alone. Holds a password when the URL has one: print RedisUrl::shown(), never this.
    std::string redis;
    // From $AMBLY_RELAY_IO: "auto" (or unset), "epoll" or "io_uring".
    SocketIoChoice socket_io = SocketIoChoice::automatic;
};

// Applies "key = value" lines ("#" starts a comment) to `config`. Keys: address, port, data_dir,
// trusted_proxy, public_url, geo_db, redis, keep_days, idle_timeout (seconds), max_connections,
// max_connections_per_address, ipv6_prefix, max_proxy_waiting. Unknown keys and bad values are errors naming the source
// and line.
void apply_config_text(Config& config, std::string_view text, const std::string& source);

// What the command line asks for.
struct CommandLine {
    std::string command;   // "" (serve), "feedback" or "poll"
    bool help = false;     // -h, --help: the usage on standard output, status 0
    bool version = false;  // --version: the version on standard output, status 0
    Config config;
};

using GetEnv = std::function<std::optional<std::string>(const char*)>;

// Parses `ambly-relay [feedback|poll] [--config FILE] [--address ADDR] [--port N] [--data-dir DIR]`,
// reading the configuration file when one is named (flags win over it).
CommandLine parse_command_line(int argc, const char* const* argv);

// Applies what the environment says to the relay: AMBLY_RELAY_IO. A value it does not know is an
// error.
void apply_environment(Config& config, const GetEnv& env);

// $XDG_DATA_HOME/ambly-relay, else $HOME/.local/share/ambly-relay; nothing without either.
std::optional<std::filesystem::path> default_data_dir(const GetEnv& env);

inline constexpr std::string_view kUsage =
    "usage: ambly-relay [--config FILE] [--address ADDR] [--port N] [--data-dir DIR] [--geo-db FILE]\n"
    "                   [--redis redis://[:PASSWORD@]HOST[:PORT][/DB]]\n"
    "       ambly-relay feedback [--config FILE] [--data-dir DIR]   list stored feedback\n"
    "       ambly-relay poll [--config FILE] [--data-dir DIR]       count poll votes\n"
    "       ambly-relay --help | --version\n";

}  // namespace ambly::relay
