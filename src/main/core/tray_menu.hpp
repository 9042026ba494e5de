#pragma once

#include <array>
#include <functional>
#include <string>

#include "event_sink.hpp"

namespace ambly {

struct TrayItem {
    const char* id;
    const char* text;
};

// The tray menu, in order. The ellipses are the single character U+2026.
inline constexpr std::array<TrayItem, 5> kTrayItems{{
    {"play", "Play a game now"},
    {"connect", "Connect agents\u2026"},
    {"nearby", "Nearby play\u2026"},
    {"uninstall", "Remove agent hooks"},
    {"quit", "Quit Ambly"},
}};

// A chosen tray item: "quit" asks the shell to exit with status 0 and raises nothing; every other
// item goes to the page as the event "tray" with the item's id.
void on_tray_item(const std::string& id, EventSink& sink, const std::function<void(int)>& exit);

}  // namespace ambly
