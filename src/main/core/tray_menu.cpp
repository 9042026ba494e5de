#include "tray_menu.hpp"

#include <vector>

#include "agents.hpp"

namespace ambly {

void on_tray_item(const std::string& id, EventSink& sink, const std::function<void(int)>& exit) {
    if (id == "quit") {
        exit(0);
        return;
    }
    sink.emit("tray", id);
}

nlohmann::json menu_payload() {
    nlohmann::json items = nlohmann::json::array();
    for (const TrayItem& item : kTrayItems) items.push_back({{"id", item.id}, {"label", item.text}});
    return {{"items", std::move(items)}};
}

void on_later_start(const std::vector<std::string>& args, DeepLinks& links, EventSink& sink) {
    if (deep_link_from_args(args, {"ambly"})) {
        links.handle_forwarded(args);
        return;
    }
    sink.emit(kMenuEvent, menu_payload());
}

void register_menu_commands(CommandTable& table, std::shared_ptr<EventSink> sink, std::function<void(int)> exit) {
    table.add("menu_items", {}, [](const Args&) { return Reply(menu_payload()); });
    table.add("menu_choose", {{"id", ArgType::Text}}, [sink = std::move(sink), exit = std::move(exit)](const Args& a) {
        const std::string id = a.text("id");
        for (const TrayItem& item : kTrayItems) {
            if (id != item.id) continue;
            on_tray_item(id, *sink, exit);
            return Reply();
        }
        return Reply::error("no menu item \"" + id.substr(0, 40) + "\"");
    });
}

namespace {

// Hooks may name any agent; past this many at once the rest are not listed.
constexpr std::size_t kMaxAgents = 8;

// The table's label; a hook of an agent we do not know is named by its id.
std::string agent_label(const std::string& id) {
    if (const AgentInfo* agent = find_agent(id)) return std::string(agent->label);
    return id.empty() ? "An agent" : id;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

}  // namespace

std::string TrayStatus::tooltip() const {
    std::vector<std::string> working, waiting;
    for (const auto& [id, state] : agents_) (state == "busy" ? working : waiting).push_back(agent_label(id));
    if (!waiting.empty()) return "Ambly: " + joined(waiting) + (waiting.size() == 1 ? " needs" : " need") + " you";
    if (!working.empty())
        return "Ambly: " + joined(working) + (working.size() == 1 ? " is" : " are") + " working; a game is on offer";
    return "Ambly: waiting for your AI agents to start work";
}

bool TrayStatus::on_event(const std::string& event, const nlohmann::json& payload) {
    if (event != "agent" || !payload.is_object()) return false;
    const auto state_field = payload.find("state"), source_field = payload.find("source");
    if (state_field == payload.end() || !state_field->is_string() || source_field == payload.end() ||
        !source_field->is_string())
        return false;
    const auto& state = state_field->get_ref<const std::string&>();
    const auto& id = source_field->get_ref<const std::string&>();
    const std::string before = tooltip();
    if (state == "idle") agents_.erase(id);
    else if (state != "busy" && state != "attention") return false;
    else if (agents_.contains(id) || agents_.size() < kMaxAgents) agents_[id] = state;
    return tooltip() != before;
}

}  // namespace ambly
