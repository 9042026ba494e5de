#pragma once

#include "core/host_context.hpp"

namespace ambly {

// Adds show_agent {pid}: brings the window that holds the agent's process to the front through the
// X display's window manager (EWMH), or says where the session is when no window holds it.
void register_window_commands(HostContext& ctx);

}  // namespace ambly
