#include "presence.hpp"

#include <algorithm>
#include <cstddef>

namespace ambly::relay {

void GroupIndex::unindex(const Entry& entry) {
    for (const Group& g : entry.groups) {
        auto it = index_.find(g.key);
        if (it == index_.end()) continue;
        it->second.erase(entry.member.id);
        if (it->second.empty()) index_.erase(it);
    }
}

void GroupIndex::put(const Member& member, std::vector<Group> groups, std::vector<std::string>& touched) {
    const std::size_t first = touched.size();
    auto it = members_.find(member.id);
    if (it != members_.end()) {
        for (const Group& g : it->second.groups) touched.push_back(g.key);
        unindex(it->second);
        it->second = Entry{member, std::move(groups)};
    } else {
        it = members_.emplace(member.id, Entry{member, std::move(groups)}).first;
    }
    for (const Group& g : it->second.groups) {
        index_[g.key].insert(member.id);
        if (std::find(touched.begin() + static_cast<std::ptrdiff_t>(first), touched.end(), g.key) == touched.end())
            touched.push_back(g.key);
    }
}

bool GroupIndex::erase(const std::string& id, std::vector<std::string>& touched) {
    auto it = members_.find(id);
    if (it == members_.end()) return false;
    for (const Group& g : it->second.groups) touched.push_back(g.key);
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
    for (const std::string& id : it->second) visit(members_.at(id).member);
}

std::size_t GroupIndex::groups(std::string_view prefix) const {
    return static_cast<std::size_t>(std::count_if(
        index_.begin(), index_.end(), [prefix](const auto& kv) { return kv.first.starts_with(prefix); }));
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
