#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ambly {

// The most the listener reads of one call: the request line, the headers and the start of the JSON
// the agent handed its hook, which holds the session and the working folder near its beginning.
inline constexpr std::size_t kHookRequestLimit = 4096;

// Which session of an agent a hook call speaks for, from the JSON the agent gave the hook on its
// standard input: the session's id (letters, digits and . _ : - only, at most 64 of them) and the
// last component of its working folder (control characters dropped, at most 64 characters). Both
// are empty when the body holds none.
struct HookSession {
    std::string session;
    std::string project;
    bool operator==(const HookSession&) const = default;
};

// Reads the session from a hook's JSON body, which may be cut off anywhere: only top-level members
// that arrived whole count. The members are the agents' table's session fields, the first agent's
// ranking first ("session_id", else "conversation_id"; "cwd", else the first of "workspace_roots").
HookSession hook_session(std::string_view body);

// An accepted hook call: the state it reports ("busy", "idle", "attention" when the agent waits
// for the user within its turn, "waiting" when its turn is over and it waits for the user's next
// prompt), the reporting agent's source id, the session it came from (empty for a hook installed
// before hooks passed their input on) and the agent's process id when the hook program sent one
// (pid=, 1 to 2^31-1).
struct AgentReport {
    std::string state;
    std::string source;
    HookSession session;
    std::optional<std::int64_t> pid = std::nullopt;
    bool operator==(const AgentReport&) const = default;
};

// Whether `received` holds a whole request: its headers ended by an empty line and as many body
// bytes as its Content-Length says (none without one).
bool request_complete(std::string_view received);

// Decides whether a request (already decoded as UTF-8) is an agent hook call carrying `token`
// and addressed to the loopback host. Pure, so it can be checked on texts alone.
std::optional<AgentReport> parse_agent_request(std::string_view request, std::string_view token);

// The developer route: the game id after "/dev/start/" in the request's first line, or nothing
// when that line does not hold the marker.
std::optional<std::string> parse_dev_start(std::string_view request);

// What the listener raises for one connection's received bytes: "agent" for an accepted hook call,
// its payload the object {"state", "source", "session", "project"} (always all four, texts; session
// and project empty when the call named no session) plus "pid", a number, when the call carried one, else "dev-start"
// for the developer route when developer mode is on (payload: the game id as a text), else nothing.
struct HookEvent {
    std::string name;
    nlohmann::json payload;
    bool operator==(const HookEvent&) const = default;
};
std::optional<HookEvent> hook_event(std::string_view received, std::string_view token, bool developer_mode);

}  // namespace ambly
