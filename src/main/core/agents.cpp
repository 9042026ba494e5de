#include "agents.hpp"

#include <algorithm>

namespace ambly {

std::vector<std::string_view> hook_session_fields() {
    std::vector<std::string_view> out;
    for (const AgentInfo& agent : kAgents)
        if (std::find(out.begin(), out.end(), agent.session_field) == out.end()) out.push_back(agent.session_field);
    return out;
}

std::vector<HookInputField> hook_folder_fields() {
    std::vector<HookInputField> out;
    for (const AgentInfo& agent : kAgents) {
        const bool known =
            std::any_of(out.begin(), out.end(), [&](const HookInputField& f) { return f.name == agent.folder_field; });
        if (!known) out.push_back({agent.folder_field, agent.folder_field_is_list});
    }
    return out;
}

}  // namespace ambly
