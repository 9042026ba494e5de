#include "lan_events.hpp"

namespace ambly::lan {

using nlohmann::json;

void LanEvents::peers(const std::vector<std::pair<std::string, std::string>>& roster) const {
    json list = json::array();
    for (const auto& [id, name] : roster) list.push_back({{"id", id}, {"name", name}});
    emit("lan-peers", list);
}

void LanEvents::inbound(const std::string& conn, const std::string& peer) const {
    emit("lan-inbound", {{"conn", conn}, {"peer", peer}});
}

void LanEvents::line(const std::string& conn, const std::string& line) const {
    emit("lan-line", {{"conn", conn}, {"line", line}});
}

void LanEvents::closed(const std::string& conn) const { emit("lan-closed", {{"conn", conn}}); }

void LanEvents::emit(const char* event, const json& payload) const {
    try {
        sink_->emit(event, payload);
    } catch (...) {
        // The page may be gone; the LAN side goes on either way.
    }
}

}  // namespace ambly::lan
