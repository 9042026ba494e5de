#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "discovery.hpp"

namespace ambly::lan {

// One other player seen on the network.
struct LanPeer {
    std::string name;
    std::vector<boost::asio::ip::address> addrs;  // in the order the responder reported them
    std::uint16_t port = 0;
    std::string fullname;  // the instance's full DNS-SD name, to match removals
};

// The players the browse has found, keyed by player id, at most `capacity` of them. Safe to use
// from any thread.
class Roster {
public:
    Roster(std::string own_id, std::size_t capacity) : own_id_(std::move(own_id)), capacity_(capacity) {}

    // Applies one browse event; true when what the page lists (the ids and names) changed: a new
    // player, a new name, a player gone. False otherwise: the same player announced again (its
    // addresses and port are still taken), no id, our own advertisement, a new player while the
    // roster is full, the removal of someone not listed.
    bool apply(const DiscoveryEvent& event);

    // Every entry as (id, name), in id order.
    std::vector<std::pair<std::string, std::string>> entries() const;

    // The entry for `id`, if listed.
    std::optional<LanPeer> find(const std::string& id) const;

    // True when `id` is listed and `address` is one of its addresses: a caller is who it says.
    bool vouches_for(const std::string& id, const boost::asio::ip::address& address) const;

    std::size_t size() const;

private:
    const std::string own_id_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::map<std::string, LanPeer> peers_;
};

}  // namespace ambly::lan
