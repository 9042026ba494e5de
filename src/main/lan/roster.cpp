#include "roster.hpp"

#include <algorithm>

namespace ambly::lan {

namespace {

// An IPv4 address written as IPv6 (::ffff:a.b.c.d) compares as the IPv4 address it is.
boost::asio::ip::address plain(const boost::asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return a;
}

}  // namespace

bool Roster::apply(const DiscoveryEvent& event) {
    std::lock_guard lock(mutex_);
    if (event.kind == DiscoveryEvent::Kind::Removed)
        return std::erase_if(peers_, [&](const auto& entry) { return entry.second.fullname == event.fullname; }) > 0;
    const auto id = event.property("id");
    // Without an id it is nobody we can name; with ours it is our own advertisement.
    if (!id || *id == own_id_) return false;
    const auto it = peers_.find(*id);
    // Announcements cost nothing to make: past the bound only players already listed change.
    if (it == peers_.end() && peers_.size() >= capacity_) return false;
    LanPeer peer{event.property("name").value_or("Player"), event.addrs, event.port, event.fullname};
    // A new address or port changes whom we vouch for, not what the page lists.
    const bool listed_change = it == peers_.end() || it->second.name != peer.name;
    peers_[*id] = std::move(peer);
    return listed_change;
}

std::vector<std::pair<std::string, std::string>> Roster::entries() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(peers_.size());
    for (const auto& [id, peer] : peers_) out.emplace_back(id, peer.name);
    return out;
}

std::optional<LanPeer> Roster::find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto it = peers_.find(id);
    if (it == peers_.end()) return std::nullopt;
    return it->second;
}

bool Roster::vouches_for(const std::string& id, const boost::asio::ip::address& address) const {
    std::lock_guard lock(mutex_);
    const auto it = peers_.find(id);
    if (it == peers_.end()) return false;
    const auto caller = plain(address);
    return std::any_of(it->second.addrs.begin(), it->second.addrs.end(),
                       [&](const auto& a) { return plain(a) == caller; });
}

std::size_t Roster::size() const {
    std::lock_guard lock(mutex_);
    return peers_.size();
}

}  // namespace ambly::lan
