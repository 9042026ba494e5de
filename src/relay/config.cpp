#include "config.hpp"

#include <algorithm>

#include "redis_url.hpp"
#include "web_address.hpp"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace ambly::relay {

namespace {

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

long long number(std::string_view value, long long lo, long long hi, const std::string& where) {
    long long n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || n < lo || n > hi)
        throw ConfigError(where + ": expected a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                          ", got \"" + std::string(value) + "\"");
    return n;
}

void set(Config& config, std::string_view key, std::string_view value, const std::string& where) {
    if (key == "address") {
        if (value.empty()) throw ConfigError(where + ": address is empty");
        config.address = std::string(value);
    } else if (key == "port") {
        config.port = static_cast<std::uint16_t>(number(value, 0, 65535, where));
    } else if (key == "data_dir") {
        if (value.empty()) throw ConfigError(where + ": data_dir is empty");
        config.data_dir = std::string(value);
    } else if (key == "trusted_proxy") {
        boost::system::error_code ec;
        const auto a = boost::asio::ip::make_address(std::string(value), ec);
        if (ec) throw ConfigError(where + ": trusted_proxy must be an IP address");
        config.trusted_proxy = a.to_string();
    } else if (key == "public_url") {
        auto address = web_address(value);
        if (!address) throw ConfigError(where + ": public_url must be https://host[:port] or http://host[:port]");
        config.public_url = *address;
    } else if (key == "geo_db") {
        if (value.empty()) throw ConfigError(where + ": geo_db is empty");
        config.geo_db = std::string(value);
    } else if (key == "redis") {
        try {
            parse_redis_url(value);  // its messages never repeat the password
        } catch (const std::invalid_argument& e) {
            throw ConfigError(where + ": redis: " + e.what());
        }
        config.redis = std::string(value);
    } else if (key == "keep_days") {
        config.limits.keep_days = static_cast<int>(number(value, 0, 100000, where));
    } else if (key == "idle_timeout") {
        config.limits.idle_timeout = std::chrono::seconds(number(value, 2, 3600, where));
    } else if (key == "max_connections") {
        config.limits.max_connections = static_cast<std::size_t>(number(value, 1, 10000000, where));
    } else if (key == "max_connections_per_address") {
        config.limits.max_connections_per_address = static_cast<std::size_t>(number(value, 1, 10000000, where));
    } else if (key == "ipv6_prefix") {
        config.limits.ipv6_prefix = static_cast<int>(number(value, 32, 128, where));
    } else if (key == "max_proxy_waiting") {
        config.limits.max_proxy_waiting = static_cast<std::size_t>(number(value, 1, 10000000, where));
    } else {
        throw ConfigError(where + ": unknown setting \"" + std::string(key) + "\"");
    }
}

}  // namespace

void apply_config_text(Config& config, std::string_view text, const std::string& source) {
    std::size_t line_no = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++line_no;
        if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = trim(line);
        if (line.empty()) continue;
        const std::string where = source + ":" + std::to_string(line_no);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) throw ConfigError(where + ": expected \"key = value\"");
        set(config, trim(line.substr(0, eq)), trim(line.substr(eq + 1)), where);
    }
}

CommandLine parse_command_line(int argc, const char* const* argv) {
    CommandLine out;
    std::optional<std::string> config_file;
    std::vector<std::pair<std::string, std::string>> flags;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            out.help = true;
            continue;
        }
        if (arg == "--version") {
            out.version = true;
            continue;
        }
        if (i == 1 && (arg == "feedback" || arg == "poll")) {
            out.command = arg;
            continue;
        }
        std::string name = arg, value;
        const auto eq = arg.find('=');
        if (arg.starts_with("--") && eq != std::string::npos) name = arg.substr(0, eq);
        static constexpr std::string_view kWithValue[] = {"--config",   "--address", "--port",
                                                          "--data-dir", "--geo-db",  "--redis"};
        if (std::find(std::begin(kWithValue), std::end(kWithValue), name) == std::end(kWithValue))
            throw ConfigError((arg.starts_with("-") ? "unknown option " : "unknown argument ") + name);
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else {
            if (i + 1 >= argc) throw ConfigError(arg + " needs a value");
            value = argv[++i];
        }
        if (name == "--config") config_file = value;
        else if (name == "--address") flags.emplace_back("address", value);
        else if (name == "--port") flags.emplace_back("port", value);
        else if (name == "--data-dir") flags.emplace_back("data_dir", value);
        else if (name == "--geo-db") flags.emplace_back("geo_db", value);
        else if (name == "--redis") flags.emplace_back("redis", value);
        else throw ConfigError("unknown argument \"" + arg + "\"");
    }
    if (config_file) {
        std::ifstream in(*config_file, std::ios::binary);
        if (!in) throw ConfigError("cannot read the configuration file " + *config_file);
        std::ostringstream text;
        text << in.rdbuf();
        apply_config_text(out.config, text.str(), *config_file);
    }
    for (const auto& [key, value] : flags) set(out.config, key, value, key == "data_dir" ? "--data-dir" : "--" + key);
    return out;
}

void apply_environment(Config& config, const GetEnv& env) {
    const std::string io = env("AMBLY_RELAY_IO").value_or("");
    if (io.empty() || io == "auto") config.socket_io = SocketIoChoice::automatic;
    else if (io == "epoll") config.socket_io = SocketIoChoice::epoll;
    else if (io == "io_uring") config.socket_io = SocketIoChoice::io_uring;
    else throw ConfigError("AMBLY_RELAY_IO is \"" + io + "\"; use auto, epoll or io_uring");
}

std::optional<std::filesystem::path> default_data_dir(const GetEnv& env) {
    if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
        return std::filesystem::path(*xdg) / "ambly-relay";
    if (auto home = env("HOME"); home && !home->empty())
        return std::filesystem::path(*home) / ".local/share/ambly-relay";
    return std::nullopt;
}

}  // namespace ambly::relay
