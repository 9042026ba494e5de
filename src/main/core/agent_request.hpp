#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ambly {

// An accepted hook call: the state it reports ("busy", "idle", or "attention" when the agent waits
// for the user) and the reporting agent's source id.
struct AgentReport {
    std::string state;
    std::string source;
    bool operator==(const AgentReport&) const = default;
};

// Decides whether a request (already decoded as UTF-8) is an agent hook call carrying `token`
// and addressed to the loopback host. Pure, so it can be checked on texts alone.
std::optional<AgentReport> parse_agent_request(std::string_view request, std::string_view token);

// The developer route: the game id after "/dev/start/" in the request's first line, or nothing
// when that line does not hold the marker.
std::optional<std::string> parse_dev_start(std::string_view request);

// What the listener raises for one connection's received bytes: "agent" for an accepted hook call,
// else "dev-start" for the developer route when developer mode is on, else nothing.
struct HookEvent {
    std::string name;
    std::string payload;
    bool operator==(const HookEvent&) const = default;
};
std::optional<HookEvent> hook_event(std::string_view received, std::string_view token, bool developer_mode);

}  // namespace ambly
