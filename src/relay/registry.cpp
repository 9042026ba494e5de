#include "registry.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <vector>

namespace ambly::relay {

Registry::Registry(const ListingRule& rule, Presence& presence, Metrics& metrics, const Limits& limits)
    : rule_(rule),
      presence_(presence),
      metrics_(metrics),
      limits_(limits),
      changes_by_player_(limits.changes_per_player, limits.max_tracked_addresses),
      changes_by_address_(limits.changes_per_address, limits.max_tracked_addresses),
      claims_(limits.claim_hold, limits.max_released_claims) {
    if (limits.max_listed >= GroupIndex::kHead)
        throw std::invalid_argument("max_listed must stay below the head of a group that presence tracks");
    presence_.set_observer(this);
}

Registry::~Registry() { presence_.set_observer(nullptr); }

std::optional<Refusal> Registry::hello(ClientSink& sink, const Hello& hello, const ClientAddress& from,
                                       Clock::time_point now) {
    auto mine = locals_.find(&sink);
    const Member* known = presence_.find(hello.id);
    unsigned long long since = 0;

    if (mine != locals_.end()) {
        if (mine->second.id != hello.id) {
            settle(sink, mine->second);
            return Refusal{kClosePolicy, "hello must keep the id of the first hello", "id_changed"};
        }
        if (known && known->name == hello.name && known->office == hello.office && known->nearby == hello.nearby) {
            // Nothing changed: no one else's list can differ, only this socket's answer is due.
            mine->second.last_peers_size = 0;
            refresh(sink, mine->second);
            return std::nullopt;
        }
        if (known) {
            // Any change (name, nearby, office) may rewrite every list of a group: per socket, per
            // player and per address, each charged only when the narrower ones allow it, so that a
            // player refused costs the others behind the same address nothing.
            const bool allowed = mine->second.changes.take(now) && changes_by_player_.take(hello.id, now) &&
                                 changes_by_address_.take(from.key, now);
            if (!allowed) {
                // The lists its earlier hellos changed go before the close (as they would have
                // without the wait for the flush).
                settle(sink, mine->second);
                if (known->office != hello.office)
                    return Refusal{kCloseTryLater, "too many office changes, try again later", "office_rate"};
                return Refusal{kCloseTryLater, "too many changes, try again later", "hello_rate"};
            }
        }
        since = known ? known->since : ++arrivals_;
    } else {
        if (!claims_.allows(hello.id, hello.secret, now))
            return Refusal{kClosePolicy, "this id belongs to another install", "id_claimed"};
        if (known && known->address != from.exact)
            return Refusal{kClosePolicy, "this id is already connected from another address", "id_in_use"};
        if (!changes_by_player_.take(hello.id, now) || !changes_by_address_.take(from.key, now))
            return Refusal{kCloseTryLater, "too many office changes, try again later", "office_rate"};
        if (known) {
            // The same player again from the same address (a reconnection the old socket has not
            // noticed yet): the newer socket takes over.
            auto holder = by_id_.find(hello.id);
            if (holder != by_id_.end() && holder->second != &sink) {
                ClientSink* old = holder->second;
                if (auto* local = static_cast<Local*>(old->registry_entry_)) settle(*old, *local);
                old->registry_entry_ = nullptr;
                locals_.erase(old);
                by_id_.erase(holder);
                metrics_.closes["replaced"]++;
                old->close_with(kClosePolicy, "replaced by a newer connection of the same player");
            }
            since = known->since;
        } else {
            since = ++arrivals_;
        }
        mine = locals_
                   .emplace(&sink, Local{hello.id, std::nullopt, TokenBucket(limits_.changes_per_connection, now), 0, 0,
                                         false})
                   .first;
        sink.registry_entry_ = &mine->second;  // map entries stay where they are until erased
        by_id_[hello.id] = &sink;
        claims_.connected(hello.id, hello.secret);
    }

    Member member{hello.id, hello.name, hello.office, hello.nearby, from.exact, from.site, since};
    Listing listing = rule_.listing(member);
    mine->second.where = listing.where;
    mine->second.last_peers_size = 0;  // every hello is answered with "peers", at once
    presence_.put(member, std::move(listing.groups));
    // Its record as it stands after the put (presence may have let the socket go meanwhile).
    if (auto* local = static_cast<Local*>(sink.registry_entry_); local && local->last_peers_size == 0)
        refresh(sink, *local);
    // The others whose lists it changed get theirs in the flush.
    changed();
    return std::nullopt;
}

void Registry::fwd(ClientSink& sink, const Fwd& fwd) {
    const auto* mine = static_cast<const Local*>(sink.registry_entry_);
    if (!mine) return;
    const std::string& from = mine->id;
    const std::vector<Group>* theirs = presence_.groups_of(fwd.to);  // none: not connected anywhere
    if (!theirs) {
        metrics_.drops["offline"]++;
        return;
    }
    const std::vector<Group>* ours = presence_.groups_of(from);
    if (fwd.to == from || !ours || !share_a_group(*ours, *theirs)) {
        metrics_.drops["not_listed"]++;
        return;
    }
    presence_.send(fwd.to, std::make_shared<const std::string>(fwd_frame(from, fwd.cid, fwd.data)));
}

void Registry::leave(ClientSink& sink) {
    auto mine = locals_.find(&sink);
    if (mine == locals_.end()) return;
    const std::string id = mine->second.id;
    sink.registry_entry_ = nullptr;
    locals_.erase(mine);
    auto holder = by_id_.find(id);
    if (holder != by_id_.end() && holder->second == &sink) {
        by_id_.erase(holder);
        claims_.released(id, Clock::now());
    }
    presence_.remove(id);
    changed();
}

bool Registry::share_a_group(const std::vector<Group>& a, const std::vector<Group>& b) {
    for (const Group& x : a)
        for (const Group& y : b)
            if (x.key == y.key) return true;
    return false;
}

void Registry::groups_changed(const std::vector<std::string>& keys) {
    // Who is in them is looked up in the flush, once however many changes a turn made.
    for (const std::string& key : keys) {
        dirty_groups_.insert(key);
        heads_.erase(key);
    }
    changed();
}

void Registry::mark(ClientSink& sink, Local& local) {
    if (local.due) return;
    local.due = true;
    due_.push_back(&sink);
}

void Registry::changed() {
    if (due_.empty() && dirty_groups_.empty()) return;
    if (held_) return;
    if (!schedule_) return flush();
    if (scheduled_) return;
    scheduled_ = true;
    schedule_();
}

void Registry::release_peers() {
    held_ = false;
    if (!due_.empty() || !dirty_groups_.empty()) flush();
}

void Registry::flush() {
    scheduled_ = false;
    for (const std::string& key : dirty_groups_) {
        presence_.for_each_member(key, [&](const Member& m) {
            auto it = by_id_.find(m.id);
            if (it == by_id_.end()) return;
            if (auto* local = static_cast<Local*>(it->second->registry_entry_)) mark(*it->second, *local);
        });
    }
    dirty_groups_.clear();
    std::vector<ClientSink*> due;
    due.swap(due_);
    for (ClientSink* sink : due) {
        // A client that went since it was marked is not in locals_ (its address may be a newer
        // client's by now, which is then due too, or has no list yet).
        auto it = locals_.find(sink);
        if (it == locals_.end() || !it->second.due) continue;
        it->second.due = false;
        refresh(*sink, it->second);
    }
    built_.clear();
    due.clear();
    if (due_.empty() && due_.capacity() < due.capacity()) due_.swap(due);  // its room is kept for reuse
}

void Registry::settle(ClientSink& sink, Local& local) {
    bool waiting = local.due;
    if (!waiting && !dirty_groups_.empty()) {
        if (const std::vector<Group>* groups = presence_.groups_of(local.id))
            waiting = std::any_of(groups->begin(), groups->end(),
                                  [&](const Group& g) { return dirty_groups_.count(g.key) > 0; });
    }
    if (!waiting) return;
    local.due = false;  // left among due_, passed over by the flush
    refresh(sink, local);
}

void Registry::deliver(const std::string& to, const Frame& frame) {
    auto it = by_id_.find(to);
    if (it == by_id_.end()) {
        metrics_.drops["offline"]++;
        return;
    }
    metrics_.forwards++;
    if (auto* local = static_cast<Local*>(it->second->registry_entry_)) settle(*it->second, *local);
    it->second->send(frame);
}

void Registry::lost(const std::string& id, bool replaced) {
    auto holder = by_id_.find(id);
    if (holder == by_id_.end()) return;
    ClientSink* sink = holder->second;
    if (auto* local = static_cast<Local*>(sink->registry_entry_)) settle(*sink, *local);
    sink->registry_entry_ = nullptr;
    locals_.erase(sink);
    by_id_.erase(holder);
    claims_.released(id, Clock::now());
    if (replaced) {
        metrics_.closes["replaced"]++;
        sink->close_with(kClosePolicy, "replaced by a newer connection of the same player");
    } else {
        metrics_.closes["id_in_use"]++;
        sink->close_with(kClosePolicy, "this id is already connected from another address");
    }
}

std::vector<PeerEntry> Registry::shown(const std::string& id, const std::vector<Group>& groups) const {
    // Who is shown: everyone sharing a group, at the lowest tier they share, closer tiers first and
    // within a tier the earliest arrivals, at most max_listed. Someone shown through a group has at
    // most max_listed others (and the list's owner) before it in that group, all of them shown
    // too; so each group's first max_listed + 1 members are all the candidates there are, however
    // large the group.
    struct Candidate {
        int tier;
        const Member* member;
    };
    std::vector<PeerEntry> peers;
    const std::size_t per_group = limits_.max_listed + 1;
    if (limits_.max_listed == 0) return peers;
    std::vector<Candidate> candidates;
    for (const Group& g : groups) {
        std::size_t taken = 0;
        presence_.for_each_in_order(g.key, [&](const Member& m) {
            candidates.push_back({g.tier, &m});
            return ++taken < per_group;
        });
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.tier, a.member->since, a.member->id) < std::tie(b.tier, b.member->since, b.member->id);
    });
    std::vector<const Member*> listed;
    for (const Candidate& c : candidates) {
        if (peers.size() == limits_.max_listed) break;
        if (c.member->id == id || std::find(listed.begin(), listed.end(), c.member) != listed.end()) continue;
        listed.push_back(c.member);  // its first time here is at its lowest tier
        peers.push_back({c.member->id, c.member->name, c.tier});
    }
    return peers;
}

Registry::Built Registry::one_group_frame(const std::string& id, const Group& group,
                                          const std::optional<std::string>& where) {
    // Kept only for a group with someone past its first max_listed: in a smaller one everybody's
    // list is different, and a group of one or two (most of them) would cost memory for nothing.
    Head fresh;
    auto it = heads_.find(group.key);
    if (it == heads_.end() || it->second.tier != group.tier) {
        fresh.tier = group.tier;
        presence_.for_each_in_order(group.key, [&](const Member& m) {
            fresh.members.emplace_back(m.id, m.name);
            return fresh.members.size() <= limits_.max_listed;
        });
        for (std::size_t i = 0; i < fresh.members.size() && i < limits_.max_listed; ++i)
            fresh.id_hashes.push_back(std::hash<std::string>{}(fresh.members[i].first));
        if (fresh.members.size() > limits_.max_listed) it = heads_.insert_or_assign(group.key, std::move(fresh)).first;
        else it = heads_.end();
    }
    Head& head = it != heads_.end() ? it->second : fresh;
    const auto entries = [&](bool skip_self) {
        std::vector<PeerEntry> peers;
        peers.reserve(limits_.max_listed);
        for (const auto& [mid, name] : head.members) {
            if (peers.size() == limits_.max_listed) break;
            if (!(skip_self && mid == id)) peers.push_back({mid, name, group.tier});
        }
        return peers;
    };
    const auto build = [](std::string text) {
        const std::uint64_t hash = std::hash<std::string_view>{}(text);
        return Built{std::make_shared<const std::string>(std::move(text)), hash};
    };
    // A hash that matches may be another id's: then the list is made as for one of the first.
    const std::uint64_t mine = std::hash<std::string>{}(id);
    if (std::find(head.id_hashes.begin(), head.id_hashes.end(), mine) != head.id_hashes.end())
        return build(peers_frame(entries(true), where));
    for (const auto& [w, built] : head.outsiders)
        if (w == where) return built;
    Built built = build(peers_frame(entries(false), where));
    if (&head != &fresh && head.outsiders.size() < kOutsiderFramesPerHead) head.outsiders.emplace_back(where, built);
    return built;
}

void Registry::send_peers(ClientSink& sink, Local& local, const Frame& frame, std::uint64_t hash) {
    if (frame->size() == local.last_peers_size && hash == local.last_peers_hash) return;
    local.last_peers_size = static_cast<std::uint32_t>(frame->size());
    local.last_peers_hash = hash;
    sink.send(frame);
}

void Registry::refresh(ClientSink& sink, Local& local) {
    const std::vector<Group>* groups = presence_.groups_of(local.id);
    if (!groups) return;
    if (groups->size() == 1 && limits_.max_listed > 0) {
        // One group (an office, nearby play off): its first members are the list.
        const Built built = one_group_frame(local.id, (*groups)[0], local.where);
        return send_peers(sink, local, built.frame, built.hash);
    }
    std::string text = peers_frame(shown(local.id, *groups), local.where);
    const std::uint64_t hash = std::hash<std::string_view>{}(text);
    if (text.size() == local.last_peers_size && hash == local.last_peers_hash) return;
    // Players who share the same groups (nearby play on one network) are often shown the same
    // list: one frame for all of them in a flush.
    Frame& same = built_[hash];
    if (same && *same == text) return send_peers(sink, local, same, hash);
    Frame frame = std::make_shared<const std::string>(std::move(text));
    if (!same) same = frame;
    send_peers(sink, local, frame, hash);
}

}  // namespace ambly::relay
