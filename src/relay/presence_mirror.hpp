#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "presence.hpp"

namespace ambly::relay {

// What one relay process tells the others about its players (one publish/subscribe channel).
// Changes carry the sender's sequence number, so that a change already contained in a snapshot
// (or older than it) is not applied over it.
struct PresenceMessage {
    enum class Op { put, remove, beat, reload, bye };
    Op op = Op::beat;
    std::string node;
    unsigned long long seq = 0;  // put, remove, reload
    Member member;               // put
    std::vector<Group> groups;   // put
    std::string id;              // remove
};

std::string encode_member(const Member& member, const std::vector<Group>& groups);
bool decode_member(std::string_view text, Member& member, std::vector<Group>& groups);
std::string encode_message(const PresenceMessage& message);
std::optional<PresenceMessage> decode_message(std::string_view text);

// Everything one process has, as read back from the shared store: its members and the sequence
// number of the last change they include.
struct NodeSnapshot {
    unsigned long long seq = 0;
    std::vector<std::pair<Member, std::vector<Group>>> members;
};

// The players of every process as this one knows them: its own (changed here) and the others'
// (changed by their messages and snapshots). It answers every read of presence, tells the observer
// which groups changed, and when an id held here turns up elsewhere, that it was lost. No I/O.
class PresenceMirror {
public:
    using Clock = std::chrono::steady_clock;

    explicit PresenceMirror(std::string self) : self_(std::move(self)) {}

    const std::string& self() const { return self_; }
    void set_observer(Presence::Observer* observer) { observer_ = observer; }

    // Changes made by this process.
    void put_local(const Member& member, std::vector<Group> groups);
    bool remove_local(const std::string& id);  // false when `id` is not held here
    // The shared store gave `id` to another process (one from another address was there first).
    void refused(const std::string& id);
    // A claim of `id` is on its way to the store (+1) or answered (-1); while one is, a snapshot
    // that shows `id` elsewhere predates it and does not take it from here.
    void pending(const std::string& id, int delta);

    // A message from another process (its own come back too and are ignored). True when this
    // mirror cannot follow without a fresh snapshot (a process it does not know, or a reload).
    bool apply(const PresenceMessage& message, Clock::time_point now);
    // A snapshot of every live process replaces what is known of the others.
    void load(const std::map<std::string, NodeSnapshot>& snapshot, Clock::time_point now);
    // Forgets the processes not heard from for `silence`; returns them.
    std::vector<std::string> sweep(Clock::time_point now, Clock::duration silence);
    // The shared store is gone: only this process's players remain.
    void drop_remote();

    const Member* find(const std::string& id) const { return index_.find(id); }
    const std::vector<Group>* groups_of(const std::string& id) const { return index_.groups_of(id); }
    // The process holding `id`'s socket, or null.
    const std::string* node_of(const std::string& id) const;
    void for_each_member(const std::string& group, const std::function<void(const Member&)>& visit) const {
        index_.for_each_member(group, visit);
    }
    // This process's players, with their groups.
    void for_each_local(const std::function<void(const Member&, const std::vector<Group>&)>& visit) const;
    std::size_t members() const { return index_.members(); }
    std::size_t groups(std::string_view prefix) const { return index_.groups(prefix); }
    // Other processes known (from the last snapshot and messages since).
    std::size_t other_nodes() const { return seq_.size(); }

private:
    // Drops every player of the other processes and what is known of those processes.
    void forget_others(std::vector<std::string>& touched);
    // Sets or replaces a member held by `node` (collecting the groups touched); the caller reports them.
    void place(Member member, std::vector<Group> groups, const std::string& node, std::vector<std::string>& touched);
    void erase(const std::string& id, std::vector<std::string>& touched);
    bool held_by(const std::string& id, const std::string& node) const;
    void drop_node(const std::string& node, std::vector<std::string>& touched);
    void changed(std::vector<std::string>& touched);

    std::string self_;
    Presence::Observer* observer_ = nullptr;
    GroupIndex index_;
    std::unordered_map<std::string, std::string> node_;  // id -> the process holding its socket
    std::unordered_map<std::string, int> pending_;
    std::unordered_map<std::string, unsigned long long> seq_;  // other process -> last change applied
    std::unordered_map<std::string, Clock::time_point> seen_;  // other process -> last heard
};

}  // namespace ambly::relay
