#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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
        // The members of these groups changed (someone joined, left or renamed).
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
    // Hands a frame to whichever process holds `to`'s socket.
    virtual void send(const std::string& to, const Frame& frame) = 0;
    // Players connected, and groups with at least one member whose key starts with `prefix`.
    virtual std::size_t members() const = 0;
    virtual std::size_t groups(std::string_view prefix) const = 0;
    // The process is shutting down: say goodbye to whatever is shared and let go of it.
    virtual void stop() {}
};

// Players with their groups, and each group's members: the reads every presence answers.
class GroupIndex {
public:
    // Adds or replaces a member; adds the keys of the groups it left and joined to `touched`.
    void put(const Member& member, std::vector<Group> groups, std::vector<std::string>& touched);
    // Removes a member (false when absent); adds the keys of its groups to `touched`.
    bool erase(const std::string& id, std::vector<std::string>& touched);
    const Member* find(const std::string& id) const;
    const std::vector<Group>* groups_of(const std::string& id) const;
    void for_each_member(const std::string& group, const std::function<void(const Member&)>& visit) const;
    std::size_t members() const { return members_.size(); }
    std::size_t groups(std::string_view prefix) const;

private:
    struct Entry {
        Member member;
        std::vector<Group> groups;
    };
    void unindex(const Entry& entry);
    std::unordered_map<std::string, Entry> members_;
    std::unordered_map<std::string, std::unordered_set<std::string>> index_;  // group key -> ids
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
    void send(const std::string& to, const Frame& frame) override;
    std::size_t members() const override { return index_.members(); }
    std::size_t groups(std::string_view prefix) const override { return index_.groups(prefix); }

private:
    Observer* observer_ = nullptr;
    GroupIndex index_;
};

}  // namespace ambly::relay
