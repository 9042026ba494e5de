#pragma once

#include <string>

namespace ambly {

// Settings of the web engine and of the view's scene graph that keep the resident tray process
// small; call before the application object exists. Values already in the environment win.
void apply_engine_settings();

// Ambly's engine program (see src/main/webprocess), when apply_engine_settings() chose it for the
// engine's processes; empty when the environment named another program or it is not installed.
const std::string& engine_program();

}  // namespace ambly
