#pragma once

#include <chrono>
#include <cstddef>

namespace ambly::relay {

// A token bucket's shape: `burst` actions at once, then one every `every`.
struct Rate {
    double burst;
    std::chrono::duration<double> every;
};

// Every bound the relay keeps. The defaults are what docs/relay.md documents; a few can be changed
// in the configuration file (see Config).
struct Limits {
    // WebSocket
    std::size_t max_frame_bytes = 16 * 1024;            // larger frames close the socket (1009)
    std::size_t max_queued_frames = 256;                // per socket; past either bound the
    std::size_t max_queued_bytes = 1024 * 1024;         //   client is not reading: disconnected
    Rate messages{200, std::chrono::milliseconds(20)};  // per socket: 200 at once, then 50/s
    std::chrono::seconds hello_deadline{10};            // first "hello" must come within this
    std::chrono::seconds idle_timeout{60};              // silent this long (pings unanswered): closed
    std::chrono::seconds handshake_timeout{10};         // WebSocket opening and closing handshakes
    // A "hello" that changes the name, nearby choice or office (one that changes nothing is free):
    Rate changes_per_connection{4, std::chrono::seconds(15)};
    // Each first "hello" counts too, per player (its id, which a secret may bind to one install)
    // and per address, whose allowance is several times a player's, so that one restless player
    // cannot use up an office's shared address. A refusal by the first costs the second nothing.
    Rate changes_per_player{12, std::chrono::seconds(10)};
    Rate changes_per_address{60, std::chrono::seconds(2)};
    std::chrono::minutes claim_hold{10};       // an id proved by a secret stays its after leaving
    std::size_t max_released_claims = 100000;  //   this long; past this many the oldest go
    std::size_t max_listed = 50;               // entries in one "peers" message (< GroupIndex::kHead)
    std::size_t max_connections = 10000;
    std::size_t max_connections_per_address = 256;  // also HTTP connections not yet upgraded
    int ipv6_prefix = 56;                           // IPv6 addresses count per network of this size
    std::size_t max_proxy_waiting = 1024;           // the trusted proxy's connections awaiting a request

    // HTTP
    std::size_t max_http_header_bytes = 8 * 1024;
    std::size_t max_http_body_bytes = 8 * 1024;
    std::chrono::seconds http_timeout{15};  // to read one request or write one answer

    // Web service
    std::size_t max_feedback_bytes = 4000;  // the card allows 1000 characters
    std::size_t max_version_bytes = 32;
    std::size_t max_os_bytes = 64;
    Rate feedback_per_address{5, std::chrono::seconds(120)};
    Rate feedback_overall{100, std::chrono::seconds(1)};
    Rate votes_per_address{20, std::chrono::seconds(10)};
    Rate votes_overall{200, std::chrono::milliseconds(100)};
    std::size_t max_tracked_addresses = 100000;  // per limiter; the oldest are forgotten

    int keep_days = 365;  // feedback and votes older than this go
};

}  // namespace ambly::relay
