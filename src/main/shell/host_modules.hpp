#pragma once

#include <functional>

#include "core/host_context.hpp"
#include "core/popup.hpp"
#include "core/relay_setting.hpp"

namespace ambly {

// What the shell made before the modules, for the modules whose commands act on it.
struct ShellParts {
    Popup& popup;
    // The relay setting saved by relay_save, for the page scheme to serve from then on.
    std::function<void(const RelaySetting&)> relay_saved;
};

// Start-up step 4: every host module adds its commands here (one call per module). Runs on the
// main thread before the page can call anything.
void register_module_commands(HostContext& ctx, const ShellParts& shell);

// Last part of the setup step (after the tray and the saved popup position): e.g. obtain the hook
// token and start the hook listener thread. Throwing stops the program with "Failed to setup app: ".
void start_module_services(HostContext& ctx);

}  // namespace ambly
