#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "environment.hpp"

namespace ambly {

// The filesystem socket of a local X display named as DISPLAY names it (":0", ":1.0", "unix:2"),
// or nothing for a display on another host ("host:0") or a malformed name.
std::optional<std::string> local_x_socket(std::string_view display);

// The display platform to ask the toolkit for, or nothing to let it choose. Under Wayland a
// program cannot place its own windows or learn where the user moved them, which the popup needs
// (top-centre placement, the remembered drag, always on top): where an X server is reachable
// (XWayland), "xcb". A platform the user named in QT_QPA_PLATFORM always wins.
std::optional<std::string> preferred_platform(const Environment& env,
                                              const std::function<bool(const std::string& display)>& x_reachable);

// Why there is no graphical session to run in, or nothing when there may be one; the process then
// prints "Ambly needs a graphical session: " and the reason. Only the case the environment shows
// for certain is caught here (no display named at all for the default platform); the toolkit's
// own failure to open a named display is caught where it happens.
std::optional<std::string> missing_session(const Environment& env);

}  // namespace ambly
