#pragma once

#include <string_view>
#include <vector>

namespace ambly {

// An agent Ambly hooks into: a row of src/shared/agents.json, the table the page reads too.
struct AgentInfo {
    std::string_view id;      // the `src` its hooks report under
    std::string_view label;   // as the user reads it: "Claude Code"
    std::string_view folder;  // under the home folder
    std::string_view file;    // in that folder
    // The members of the JSON the agent hands its hooks that carry the session's id and its working
    // folder; `folder_field_is_list`: the folder is the first text of a list there.
    std::string_view session_field;
    std::string_view folder_field;
    bool folder_field_is_list;
};

// The supported agents, in the order the page lists them (generated from the JSON at configure
// time by scripts/agents_table.cmake).
inline constexpr AgentInfo kAgents[] = {
#include "agent_rows.inc"
};

// The row of an agent id (exact, case-sensitive), or null.
constexpr const AgentInfo* find_agent(std::string_view id) {
    for (const AgentInfo& agent : kAgents)
        if (agent.id == id) return &agent;
    return nullptr;
}

// A member name of the hook input and what it carries, in the order a hook request's fields are
// preferred: the first agent that names a field ranks it (so "session_id" before Cursor's
// "conversation_id"), each field once.
struct HookInputField {
    std::string_view name;
    bool is_list;
};
std::vector<std::string_view> hook_session_fields();
std::vector<HookInputField> hook_folder_fields();

}  // namespace ambly
