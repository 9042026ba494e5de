#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ambly::relay {

// Where a client connects from, in the three forms the relay uses.
struct ClientAddress {
    std::string exact;  // the address itself ("192.0.2.7", "2001:db8::5"); v4-mapped v6 as v4
    std::string key;    // what limits count by: the address, or for IPv6 its network (/56 unless told)
    std::string site;   // what nearby play groups by: the address or its /64, or "private" for
                        // loopback and private
};

inline constexpr int kDefaultV6Prefix = 56;  // one customer's IPv6 network, as providers hand them out

// `v6_prefix`: the bits of an IPv6 address that limits count by (1-128).
ClientAddress classify(const boost::asio::ip::address& address, int v6_prefix = kDefaultV6Prefix);

// The client behind a trusted reverse proxy: the last address in an X-Forwarded-For value (the one
// the proxy appended; earlier ones are the client's word). Nothing when there is none to read.
std::optional<boost::asio::ip::address> last_forwarded(std::string_view header);

// Loopback, private (RFC 1918, shared 100.64/10, IPv6 unique-local) and link-local addresses:
// all count as one site, so a relay inside a company network groups its whole network.
bool is_private(const boost::asio::ip::address& address);

}  // namespace ambly::relay
