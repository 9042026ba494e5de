#pragma once

#include "core/host_context.hpp"

namespace ambly {

// Before the application is made: picks the X11 platform under Wayland where XWayland answers
// (unless QT_QPA_PLATFORM names one), and ends the process with status 1 and one line,
// "Ambly needs a graphical session: …", when there is no display at all. Until
// `graphical_session_started`, a toolkit failure to open the display ends it the same way
// instead of aborting.
void prepare_graphical_session(const Environment& env);

// The application is made and has its display.
void graphical_session_started();

// Adds tray_missing: true when the desktop shows no system tray to hold the icon (so the user has
// neither the icon nor its menu), false when it does or when there is no desktop to tell.
void register_tray_commands(HostContext& ctx);

}  // namespace ambly
