#include "presence.hpp"

#include <algorithm>
#include <cstddef>

namespace ambly::relay {

bool GroupIndex::Arrival::operator()(const Member* a, const Member* b) const {
    return a->since != b->since ? a->since < b->since : a->id < b->id;
}

bool GroupIndex::in_head(const Ordered& group, const Member* member) {
    const auto it = std::lower_bound(group.begin(), group.end(), member, Arrival{});
    return it != group.end() && *it == member && static_cast<std::size_t>(it - group.begin()) < kHead;
}

void GroupIndex::insert(Ordered& group, const Member* member) {
    group.insert(std::upper_bound(group.begin(), group.end(), member, Arrival{}), member);
}

void GroupIndex::unindex(const Entry& entry) {
    for (const Group& g : entry.groups) {
        auto it = index_.find(g.key);
        if (it == index_.end()) continue;
        Ordered& group = it->second;
        const auto at = std::lower_bound(group.begin(), group.end(), &entry.member, Arrival{});
        if (at != group.end() && *at == &entry.member) group.erase(at);
        if (group.empty()) {
            index_.erase(it);
        } else if (group.capacity() > 64 && group.size() < group.capacity() / 4) {
            group.shrink_to_fit();  // a group that emptied out gives its room back
        }
    }
}

void GroupIndex::put(const Member& member, std::vector<Group> groups, std::vector<std::string>& touched) {
    const std::size_t first = touched.size();
    const auto touch = [&](const std::string& key) {
        if (std::find(touched.begin() + static_cast<std::ptrdiff_t>(first), touched.end(), key) == touched.end())
            touched.push_back(key);
    };
    auto it = members_.find(member.id);
    // Before: which groups it was in, and whether among their first.
    std::vector<std::pair<const std::string*, bool>> before;
    bool same_place = false;  // the same position and the same text in any group it stays in
    if (it != members_.end()) {
        before.reserve(it->second.groups.size());
        for (const Group& g : it->second.groups) {
            auto group = index_.find(g.key);
            before.emplace_back(&g.key, group != index_.end() && in_head(group->second, &it->second.member));
        }
        same_place = it->second.member.since == member.since && it->second.member.name == member.name;
        // Groups it leaves: a change to a list only if it was among their first.
        for (const auto& [key, head] : before)
            if (head && std::none_of(groups.begin(), groups.end(), [&](const Group& g) { return g.key == *key; }))
                touch(*key);
        unindex(it->second);
        const Entry old = std::move(it->second);  // `before` points at its group keys
        it->second = Entry{member, std::move(groups)};
        for (const Group& g : it->second.groups) {
            Ordered& group = index_[g.key];
            insert(group, &it->second.member);
            auto was = std::find_if(before.begin(), before.end(), [&](const auto& b) { return *b.first == g.key; });
            const bool stayed = was != before.end();
            const bool was_head = stayed && was->second;
            const bool is_head = in_head(group, &it->second.member);
            if ((was_head || is_head) && !(stayed && same_place && was_head == is_head)) touch(g.key);
        }
        return;
    }
    it = members_.emplace(member.id, Entry{member, std::move(groups)}).first;
    for (const Group& g : it->second.groups) {
        Ordered& group = index_[g.key];
        insert(group, &it->second.member);
        if (in_head(group, &it->second.member)) touch(g.key);
    }
}

bool GroupIndex::erase(const std::string& id, std::vector<std::string>& touched) {
    auto it = members_.find(id);
    if (it == members_.end()) return false;
    for (const Group& g : it->second.groups) {
        auto group = index_.find(g.key);
        if (group != index_.end() && in_head(group->second, &it->second.member)) touched.push_back(g.key);
    }
    unindex(it->second);
    members_.erase(it);
    return true;
}

const Member* GroupIndex::find(const std::string& id) const {
    auto it = members_.find(id);
    return it == members_.end() ? nullptr : &it->second.member;
}

const std::vector<Group>* GroupIndex::groups_of(const std::string& id) const {
    auto it = members_.find(id);
    return it == members_.end() ? nullptr : &it->second.groups;
}

void GroupIndex::for_each_member(const std::string& group, const std::function<void(const Member&)>& visit) const {
    auto it = index_.find(group);
    if (it == index_.end()) return;
    for (const Member* m : it->second) visit(*m);
}

void GroupIndex::for_each_in_order(const std::string& group, const std::function<bool(const Member&)>& visit) const {
    auto it = index_.find(group);
    if (it == index_.end()) return;
    for (const Member* m : it->second)
        if (!visit(*m)) return;
}

std::size_t GroupIndex::groups(std::string_view prefix) const {
    return static_cast<std::size_t>(
        std::count_if(index_.begin(), index_.end(), [prefix](const auto& kv) { return kv.first.starts_with(prefix); }));
}

void Presence::for_each_in_order(const std::string& group, const std::function<bool(const Member&)>& visit) const {
    std::vector<const Member*> all;
    for_each_member(group, [&](const Member& m) { all.push_back(&m); });
    std::sort(all.begin(), all.end(), [](const Member* a, const Member* b) {
        return a->since != b->since ? a->since < b->since : a->id < b->id;
    });
    for (const Member* m : all)
        if (!visit(*m)) return;
}

void MemoryPresence::put(const Member& member, std::vector<Group> groups) {
    std::vector<std::string> touched;
    index_.put(member, std::move(groups), touched);
    if (observer_) observer_->groups_changed(touched);
}

void MemoryPresence::remove(const std::string& id) {
    std::vector<std::string> touched;
    if (index_.erase(id, touched) && observer_) observer_->groups_changed(touched);
}

void MemoryPresence::send(const std::string& to, const Frame& frame) {
    if (observer_) observer_->deliver(to, frame);
}

}  // namespace ambly::relay
