#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "command_table.hpp"
#include "deep_links.hpp"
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

// The page's event carrying the tray's choices, raised when a later start reaches this instance.
inline constexpr const char* kMenuEvent = "menu";

// The tray's choices as the page shows them where there is no tray, in the tray's order:
// {"items": [{"id": "play", "label": "Play a game now"}, …, {"id": "quit", "label": "Quit Ambly"}]}.
nlohmann::json menu_payload();

// A later start handed its command line (program path first) to this instance: one ambly:// link
// goes on as a deep link; anything else (a plain `ambly` again, `ambly --menu`, what a desktop
// passes) raises "menu" with menu_payload(), so the card can offer the tray's choices.
void on_later_start(const std::vector<std::string>& args, DeepLinks& links, EventSink& sink);

// Adds menu_items (menu_payload(), for a page that wants the choices unasked) and menu_choose {id}
// (what choosing that tray item does: on_tray_item; an unknown id is an error).
void register_menu_commands(CommandTable& table, std::shared_ptr<EventSink> sink, std::function<void(int)> exit);

// The tray icon's title, which desktops show beside or for the icon.
inline constexpr const char* kTrayTitle = "Ambly";

// The tray icon's tooltip: what Ambly is doing, as far as the agents' hooks have told it.
// "Ambly: waiting for your AI agents to start work", "Ambly: Claude Code is working; a game is on
// offer", "Ambly: Claude Code and Codex are working; …", "Ambly: Codex needs you".
class TrayStatus {
public:
    std::string tooltip() const;
    // Takes a host event as it goes to the page; true when the tooltip changed. Only "agent"
    // events ("busy|claude", "idle|codex", "attention|claude") count.
    bool on_event(const std::string& event, const nlohmann::json& payload);

private:
    // Agent id → its last state ("busy" or "attention"); idle agents are not kept.
    std::map<std::string, std::string> agents_;
};

}  // namespace ambly
