// The tray menu: its items in order, what choosing each one does, and the tooltip it shows.
#include <gtest/gtest.h>

#include "core/tray_menu.hpp"
#include "fakes/recording_sink.hpp"

namespace ambly {
namespace {

using testing::RecordingSink;

TEST(TrayMenu, QuitExitsWithZeroAndOthersRaiseTray) {
    std::vector<std::string> ids;
    for (const auto& item : kTrayItems) ids.push_back(item.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"play", "connect", "nearby", "uninstall", "quit"}));
    EXPECT_STREQ(kTrayItems[1].text, "Connect agents\xE2\x80\xA6");
    EXPECT_STREQ(kTrayItems[2].text, "Nearby play\xE2\x80\xA6");

    RecordingSink sink;
    std::vector<int> exits;
    for (const auto& item : kTrayItems) on_tray_item(item.id, sink, [&](int code) { exits.push_back(code); });
    EXPECT_EQ(exits, std::vector<int>{0});
    ASSERT_EQ(sink.events().size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(sink.events()[i].first, "tray");
        EXPECT_EQ(sink.events()[i].second, ids[i]);
    }
}

// An "agent" event's payload as the hook listener raises it.
nlohmann::json report(const std::string& state, const std::string& source) {
    return {{"state", state}, {"source", source}, {"session", ""}, {"project", ""}};
}

TEST(TrayStatus, TheTooltipFollowsTheAgentsEvents) {
    struct Step {
        const char* event;
        nlohmann::json payload;
        const char* tooltip;
        bool changed;
    } steps[] = {
        {"agent", report("busy", "claude"), "Ambly: Claude Code is working; a game is on offer", true},
        {"agent", report("busy", "claude"), "Ambly: Claude Code is working; a game is on offer", false},
        {"agent", report("busy", "codex"), "Ambly: Claude Code and Codex are working; a game is on offer", true},
        {"tray", report("busy", "gemini"), "Ambly: Claude Code and Codex are working; a game is on offer", false},
        {"agent", report("attention", "codex"), "Ambly: Codex needs you", true},
        {"agent", report("idle", "codex"), "Ambly: Claude Code is working; a game is on offer", true},
        {"agent", report("sleep", "claude"), "Ambly: Claude Code is working; a game is on offer", false},
        {"agent", 7, "Ambly: Claude Code is working; a game is on offer", false},
        {"agent", "idle|claude", "Ambly: Claude Code is working; a game is on offer", false},
        {"agent", {{"state", "idle"}}, "Ambly: Claude Code is working; a game is on offer", false},
        {"agent", report("idle", "claude"), "Ambly: waiting for your AI agents to start work", true},
        {"agent", report("idle", "claude"), "Ambly: waiting for your AI agents to start work", false},
    };
    TrayStatus status;
    EXPECT_EQ(status.tooltip(), "Ambly: waiting for your AI agents to start work");
    for (const Step& step : steps) {
        EXPECT_EQ(status.on_event(step.event, step.payload), step.changed) << step.payload.dump();
        EXPECT_EQ(status.tooltip(), step.tooltip) << step.payload.dump();
    }
    // Hooks of many agents at once: the list stays bounded.
    for (int i = 0; i < 100; ++i) status.on_event("agent", report("busy", "a" + std::to_string(i)));
    EXPECT_LT(status.tooltip().size(), 200u);
}

}  // namespace
}  // namespace ambly
