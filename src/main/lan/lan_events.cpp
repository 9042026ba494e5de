#include "lan_events.hpp"

namespace ambly::lan {

using nlohmann::json;

json peers_payload(const std::vector<std::pair<std::string, std::string>>& roster) {
    json list = json::array();
    for (const auto& [id, name] : roster) list.push_back({{"id", id}, {"name", name}});
    return list;
}

void LanEvents::peers(const std::vector<std::pair<std::string, std::string>>& roster,
                      std::function<void()> delivered) const {
    emit("lan-peers", peers_payload(roster), std::move(delivered));
}

void LanEvents::inbound(const std::string& conn, const std::string& peer) const {
    emit("lan-inbound", {{"conn", conn}, {"peer", peer}});
}

void LanEvents::line(const std::string& conn, const std::string& line, std::function<void()> delivered) const {
    emit("lan-line", {{"conn", conn}, {"line", line}}, std::move(delivered));
}

void LanEvents::closed(const std::string& conn) const { emit("lan-closed", {{"conn", conn}}); }

void LanEvents::emit(const char* event, const json& payload, std::function<void()> delivered) const {
    try {
        sink_->emit_then(event, payload, delivered);
    } catch (...) {
        // The page may be gone; the LAN side goes on either way, and nothing waits for it.
        if (delivered) delivered();
    }
}

}  // namespace ambly::lan
