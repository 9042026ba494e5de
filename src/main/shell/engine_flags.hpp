#pragma once

namespace ambly {

// Settings of the web engine and of the view's scene graph that keep the resident tray process
// small; call before the application object exists. Values already in the environment win.
void apply_engine_settings();

}  // namespace ambly
