#pragma once

#include "host_context.hpp"

namespace ambly {

// Adds the agent settings file commands and the local utilities that need no desktop:
// detect_agents, read_agent_file, write_agent_file, hook_token, host_os and log_event.
void register_host_services_commands(HostContext& ctx);

// Setup's last step: obtains the hook token and starts the hook listener on a thread of its own,
// raising "agent" and "dev-start" through the context's event sink; a port it cannot bind is what
// hook_listener_problem answers from then on (registered first).
void start_hook_listener(HostContext& ctx);

}  // namespace ambly
