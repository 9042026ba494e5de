#pragma once

// The frames the relay writes to its clients. They are made for every member whose list changed
// or who is forwarded to, so they are written straight into text, not through a JSON document.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambly::relay {

// One entry of a "peers" list: views of the member's text, which outlives the frame's making.
struct PeerEntry {
    std::string_view id;
    std::string_view name;
    int tier = 0;
};

std::string peers_frame(const std::vector<PeerEntry>& peers, const std::optional<std::string>& where);
// The "fwd" a player receives; `data` is a JSON object's text.
std::string fwd_frame(std::string_view from, std::string_view cid, std::string_view data);

}  // namespace ambly::relay
