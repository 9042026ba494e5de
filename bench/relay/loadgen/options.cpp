#include "options.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace ambly::loadgen {

namespace asio = boost::asio;

Endpoint parse_url(const std::string& url) {
    const std::string scheme = "ws://";
    if (url.compare(0, scheme.size(), scheme) != 0) throw std::runtime_error("not a ws:// URL: " + url);
    std::string rest = url.substr(scheme.size());
    std::size_t slash = rest.find('/');
    Endpoint e;
    e.host_header = rest.substr(0, slash);
    e.path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string host = e.host_header;
    std::string port;
    if (!host.empty() && host[0] == '[') {
        std::size_t close = host.find(']');
        if (close == std::string::npos) throw std::runtime_error("bad host in " + url);
        if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
        host = host.substr(0, close + 1);
    } else if (std::size_t colon = host.rfind(':'); colon != std::string::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host == "127.0.0.1" || host == "localhost") e.address = asio::ip::make_address_v4("127.0.0.1");
    else if (host == "[::1]") e.address = asio::ip::make_address_v6("::1");
    else throw std::runtime_error("not a loopback relay: " + url);
    if (!port.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
            throw std::runtime_error("bad port in " + url);
        e.port = static_cast<unsigned short>(value);
    }
    return e;
}

Options parse_options(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto get = [&](const std::string& name, const std::string& fallback) {
        for (std::size_t i = 0; i + 1 < args.size(); i++)
            if (args[i] == "--" + name) return args[i + 1];
        return fallback;
    };
    auto num = [&](const std::string& name, double fallback, double max) {
        std::string text = get(name, "");
        double v = fallback;
        if (!text.empty()) {
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            if (ec != std::errc() || end != text.data() + text.size()) v = std::numeric_limits<double>::quiet_NaN();
        }
        if (!std::isfinite(v) || v < 0 || v > max)
            throw std::runtime_error("--" + name + " must be a number from 0 to " +
                                     std::to_string(static_cast<long>(max)));
        return v;
    };
    Options o;
    o.mode = get("mode", "rate");
    if (o.mode != "idle" && o.mode != "rate" && o.mode != "max" && o.mode != "churn" && o.mode != "names")
        throw std::runtime_error("--mode is idle, rate, max, churn or names");
    std::string urls = get("url", "");
    for (std::size_t at = 0; at <= urls.size();) {
        std::size_t comma = std::min(urls.find(',', at), urls.size());
        if (comma > at) o.urls.push_back(parse_url(urls.substr(at, comma - at)));
        at = comma + 1;
    }
    if (o.urls.empty()) throw std::runtime_error("--url is required");
    o.clients = static_cast<int>(num("clients", 1000, 30000));
    o.office = std::max(2, static_cast<int>(num("office", 10, 30000)));
    o.rate = num("rate", 20000, 200000);
    o.warmup = num("warmup", 3, 60);
    o.seconds = num("seconds", 10, 120);
    std::string tag;
    for (char ch : get("tag", "a"))
        if (std::isalnum(static_cast<unsigned char>(ch)) && tag.size() < 2)
            tag += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    o.tag = tag.empty() ? "A" : tag;
    o.sources = std::max(1, static_cast<int>(num("sources", 500, 60000)));
    o.deadline = num("deadline", 120, 600);
    o.sync = std::find(args.begin(), args.end(), "--sync") != args.end();
    o.events = static_cast<int>(num("events", 0, 100000));
    o.hellos = static_cast<int>(num("hellos", 200, 10000));
    o.switch_offices = std::find(args.begin(), args.end(), "--switch") != args.end();
    return o;
}

asio::ip::address_v4 source_address(int k) {
    return asio::ip::address_v4((127u << 24) | ((10u + k / 62500) << 16) | ((k / 250 % 250 + 1u) << 8) |
                                (k % 250 + 1u));
}

std::string office_code(const std::string& tag, int n) {
    std::string digits;
    do {
        int d = n % 36;
        digits += static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
        n /= 36;
    } while (n > 0);
    while (digits.size() < 6) digits += '0';
    std::reverse(digits.begin(), digits.end());
    return "B" + tag + digits;
}

}  // namespace ambly::loadgen
