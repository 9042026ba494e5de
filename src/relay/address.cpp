#include "address.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace ambly::relay {

namespace {

namespace ip = boost::asio::ip;

ip::address unmapped(const ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return a;
}

bool private_v4(const ip::address_v4& a) {
    const std::uint32_t v = a.to_uint();
    auto in = [v](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x7F000000, 8)       // 127/8 loopback
           || in(0x0A000000, 8)    // 10/8
           || in(0xAC100000, 12)   // 172.16/12
           || in(0xC0A80000, 16)   // 192.168/16
           || in(0xA9FE0000, 16)   // 169.254/16 link-local
           || in(0x64400000, 10);  // 100.64/10 shared (carrier-grade NAT)
}

}  // namespace

bool is_private(const ip::address& address) {
    const ip::address a = unmapped(address);
    if (a.is_v4()) return private_v4(a.to_v4());
    const ip::address_v6 v6 = a.to_v6();
    const auto bytes = v6.to_bytes();
    return v6.is_loopback() || v6.is_link_local() || (bytes[0] & 0xFE) == 0xFC;  // fc00::/7
}

namespace {

// `a`'s first `bits` bits, as "network/bits".
std::string v6_network(const ip::address_v6& a, int bits) {
    auto bytes = a.to_bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
        bytes[i] = static_cast<unsigned char>(bytes[i] & (0xFF00 >> keep));
    }
    return ip::address_v6(bytes).to_string() + "/" + std::to_string(bits);
}

}  // namespace

ClientAddress classify(const ip::address& address, int v6_prefix) {
    const ip::address a = unmapped(address);
    ClientAddress out;
    out.exact = a.to_string();
    std::string network;
    if (a.is_v4()) {
        out.key = network = out.exact;
    } else {
        out.key = v6_network(a.to_v6(), std::clamp(v6_prefix, 1, 128));
        network = v6_network(a.to_v6(), 64);
    }
    out.site = is_private(a) ? "private" : network;
    return out;
}

std::optional<ip::address> last_forwarded(std::string_view header) {
    const auto comma = header.rfind(',');
    std::string_view last = comma == std::string_view::npos ? header : header.substr(comma + 1);
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
    boost::system::error_code ec;
    const ip::address a = ip::make_address(std::string(last), ec);
    if (ec) return std::nullopt;
    return a;
}

}  // namespace ambly::relay
