#pragma once

// What the app takes as a relay's host and port, shared by the app's relay setting and the
// relay's invite links, so that a link the relay hands out is one the app can follow.

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace ambly {

// Letters, digits, dots and hyphens, no empty label at either end: no user, no IPv6 literal.
inline bool valid_web_host(std::string_view host) {
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-' || host.back() == '.' ||
        host.find("..") != std::string_view::npos)
        return false;
    return std::all_of(host.begin(), host.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; });
}

// Decimal digits naming a port from 1 to 65535.
inline bool valid_web_port(std::string_view port) {
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
        return false;
    const long n = std::stol(std::string(port));
    return n >= 1 && n <= 65535;
}

// An IPv4 literal in its one plain form: four decimal numbers 0-255, no leading zero. Other forms
// a resolver or browser may read as an address ("127.1", "0x7f.0.0.1", "010.0.0.1") are not
// literals here, so they count as names.
inline std::optional<std::array<int, 4>> ipv4_literal(std::string_view host) {
    std::array<int, 4> out{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) {
            if (at >= host.size() || host[at] != '.') return std::nullopt;
            ++at;
        }
        const std::size_t start = at;
        int n = 0;
        while (at < host.size() && at - start < 3 && std::isdigit(static_cast<unsigned char>(host[at])))
            n = n * 10 + (host[at++] - '0');
        const std::size_t digits = at - start;
        if (digits == 0 || (digits > 1 && host[start] == '0') || n > 255) return std::nullopt;
        out[i] = n;
    }
    if (at != host.size()) return std::nullopt;
    return out;
}

// Whether a host is this machine or on a private network by its very text, the only hosts a relay
// may be reached at in clear (ws://, http://): "localhost", 127.0.0.0/8, and the private and
// link-local blocks 10/8, 172.16/12, 192.168/16, 169.254/16. A name that merely resolves there
// does not count: its resolution is up to whoever answers DNS.
inline bool local_web_host(std::string_view host) {
    if (host.size() == 9 && std::equal(host.begin(), host.end(), "localhost",
                                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
        return true;
    const auto ip = ipv4_literal(host);
    if (!ip) return false;
    const int a = (*ip)[0], b = (*ip)[1];
    return a == 127 || a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254);
}

}  // namespace ambly
