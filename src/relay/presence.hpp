#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "listing.hpp"

namespace ambly::relay {

using Frame = std::shared_ptr<const std::string>;

// Who is connected, in which groups, and how to reach them. This process keeps it in memory
// (MemoryPresence); several relay processes would share it through a store of their own (keys with
// expiry plus publish/subscribe) behind the same interface, keeping a local mirror for the reads.
class Presence {
public:
    // What presence tells the registry of this process.
    class Observer {
    public:
        virtual ~Observer() = default;
        // The first members of these groups (the ones any "peers" list may show: GroupIndex::kHead
        // in order of arrival) changed: someone among them joined, left or renamed. A change
        // further back in a group shows in no list and is not reported.
        virtual void groups_changed(const std::vector<std::string>& keys) = 0;
        // A frame for a player who may be connected here.
        virtual void deliver(const std::string& to, const Frame& frame) = 0;
        // `id`, connected here, is now held by a socket elsewhere: a newer connection of the same
        // player (`replaced`), or one from another address that was there first. Its socket here
        // is to be closed; presence has already forgotten it as a member of this process.
        virtual void lost(const std::string& id, bool replaced) {
            (void)id;
            (void)replaced;
        }
    };

    virtual ~Presence() = default;
    virtual void set_observer(Observer* observer) = 0;
    // Adds or updates a member with its groups; reports the groups it left and joined.
    virtual void put(const Member& member, std::vector<Group> groups) = 0;
    virtual void remove(const std::string& id) = 0;
    virtual const Member* find(const std::string& id) const = 0;
    virtual const std::vector<Group>* groups_of(const std::string& id) const = 0;
    virtual void for_each_member(const std::string& group, const std::function<void(const Member&)>& visit) const = 0;
    // The members of `group` in order of arrival (`since`, then `id`) until `visit` returns false.
    // This one sorts the whole group; a presence that keeps the order answers from it instead.
    virtual void for_each_in_order(const std::string& group, const std::function<bool(const Member&)>& visit) const;
    // Hands a frame to whichever process holds `to`'s socket.
    virtual void send(const std::string& to, const Frame& frame) = 0;
    // Players connected, and groups with at least one member whose key starts with `prefix`.
    virtual std::size_t members() const = 0;
    virtual std::size_t groups(std::string_view prefix) const = 0;
    // The process is shutting down: say goodbye to whatever is shared and let go of it.
    virtual void stop() {}
};

// Players with their groups, and each group's members in order of arrival: the reads every
// presence answers.
class GroupIndex {
public:
    // How many of a group's first members a "peers" list can draw on: a list shows at most
    // Limits::max_listed others, and a member further back than that many others (plus the
    // list's owner) in every group it shares with the owner is not among them.
    static constexpr std::size_t kHead = 64;

    // Adds or replaces a member; adds to `touched` the keys of the groups whose head (first kHead
    // members) it entered, left or changed in (its name): a change that no list can show touches
    // nothing.
    void put(const Member& member, std::vector<Group> groups, std::vector<std::string>& touched);
    // Removes a member (false when absent); adds to `touched` the groups whose head it was in.
    bool erase(const std::string& id, std::vector<std::string>& touched);
    const Member* find(const std::string& id) const;
    const std::vector<Group>* groups_of(const std::string& id) const;
    void for_each_member(const std::string& group, const std::function<void(const Member&)>& visit) const;
    void for_each_in_order(const std::string& group, const std::function<bool(const Member&)>& visit) const;
    std::size_t members() const { return members_.size(); }
    std::size_t groups(std::string_view prefix) const;

private:
    struct Entry {
        Member member;
        std::vector<Group> groups;
    };
    struct Arrival {
        bool operator()(const Member* a, const Member* b) const;
    };
    // A group's members sorted by arrival, in one array: whether a member is among the first is a
    // binary search, and reading the first ones touches a few cache lines (a tree of thousands of
    // nodes cost a cache miss per step of the walk). New members come at the end; one that leaves
    // from the middle moves the pointers behind it, a few microseconds in a group of 10,000.
    using Ordered = std::vector<const Member*>;
    void unindex(const Entry& entry);
    static void insert(Ordered& group, const Member* member);
    static bool in_head(const Ordered& group, const Member* member);
    std::unordered_map<std::string, Entry> members_;  // entries stay where they are until erased
    std::unordered_map<std::string, Ordered> index_;  // group key -> its members, first come first
};

class MemoryPresence : public Presence {
public:
    void set_observer(Observer* observer) override { observer_ = observer; }
    void put(const Member& member, std::vector<Group> groups) override;
    void remove(const std::string& id) override;
    const Member* find(const std::string& id) const override { return index_.find(id); }
    const std::vector<Group>* groups_of(const std::string& id) const override { return index_.groups_of(id); }
    void for_each_member(const std::string& group, const std::function<void(const Member&)>& visit) const override {
        index_.for_each_member(group, visit);
    }
    void for_each_in_order(const std::string& group, const std::function<bool(const Member&)>& visit) const override {
        index_.for_each_in_order(group, visit);
    }
    void send(const std::string& to, const Frame& frame) override;
    std::size_t members() const override { return index_.members(); }
    std::size_t groups(std::string_view prefix) const override { return index_.groups(prefix); }

private:
    Observer* observer_ = nullptr;
    GroupIndex index_;
};

}  // namespace ambly::relay
