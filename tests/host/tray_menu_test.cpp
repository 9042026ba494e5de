// The tray menu: its items in order, what choosing each one does, and the tooltip it shows.
#include <gtest/gtest.h>

#include "core/tray_menu.hpp"
#include "fakes/recording_sink.hpp"

namespace ambly {
namespace {

using testing::RecordingSink;

// Every id in kTrayItems goes through on_tray_item. "quit" has to call the exit callback and raise
// no event; the others have to raise a "tray" event with their id as payload and leave the
// callback alone.
TEST(TrayMenu, QuitExitsWithZeroAndOthersRaiseTray) {
    std::vector<std::string> ids;
    for (const auto& item : kTrayItems) ids.push_back(item.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"play", "connect", "nearby", "uninstall", "quit"}));
    // The escaped bytes are the UTF-8 form of the ellipsis, U+2026.
    EXPECT_STREQ(kTrayItems[1].text, "Connect agents\xE2\x80\xA6");
    EXPECT_STREQ(kTrayItems[2].text, "Nearby play\xE2\x80\xA6");

    RecordingSink sink;
    std::vector<int> exits;
    for (const auto& item : kTrayItems) on_tray_item(item.id, sink, [&](int code) { exits.push_back(code); });
    EXPECT_EQ(exits, std::vector<int>{0});
    ASSERT_EQ(sink.events().size(), 4u);
    // Event i matches ids[i] only because "quit", the one item without an event, is last. An item
    // added after it would break this pairing.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(sink.events()[i].first, "tray");
        EXPECT_EQ(sink.events()[i].second, ids[i]);
    }
}

// Without a tray, a later start and the page reach the same choices.
TEST(TrayMenu, ALaterStartRaisesTheMenuUnlessItBringsALink) {
    const nlohmann::json expected = nlohmann::json::parse(R"({"items": [
        {"id": "play", "label": "Play a game now"}, {"id": "connect", "label": "Connect agents\u2026"},
        {"id": "nearby", "label": "Nearby play\u2026"}, {"id": "uninstall", "label": "Remove agent hooks"},
        {"id": "quit", "label": "Quit Ambly"}]})");
    EXPECT_EQ(menu_payload(), expected);

    RecordingSink sink;
    // The first start has only the program name, so the link found in links at the end can only
    // come from a later start.
    DeepLinks links({"ambly"}, sink);
    on_later_start({"/usr/bin/ambly"}, links, sink);
    on_later_start({"/usr/bin/ambly", "--menu"}, links, sink);
    on_later_start({"/usr/bin/ambly", "ambly://join/ABCD"}, links, sink);
    // An unknown flag with a value is treated like a plain start and raises the menu; only an
    // actual link takes its place.
    on_later_start({"/usr/bin/ambly", "--some-desktop-flag", "x"}, links, sink);
    ASSERT_EQ(sink.events().size(), 4u);
    EXPECT_EQ(sink.events()[0], (std::pair<std::string, nlohmann::json>{"menu", expected}));
    EXPECT_EQ(sink.events()[1], (std::pair<std::string, nlohmann::json>{"menu", expected}));
    EXPECT_EQ(sink.events()[2].first, "deep-link");
    EXPECT_EQ(sink.events()[2].second, nlohmann::json::array({"ambly://join/ABCD"}));
    EXPECT_EQ(sink.events()[3].first, "menu");
    // The link is also kept in links, not just sent as an event.
    EXPECT_EQ(links.current(), std::vector<std::string>{"ambly://join/ABCD"});
}

TEST(TrayMenu, ThePageChoosesAsTheTrayWould) {
    auto sink = std::make_shared<RecordingSink>();
    std::vector<int> exits;
    CommandTable table;
    // The sink is shared with the registered commands, and the test keeps its own pointer to read
    // the events they raise.
    register_menu_commands(table, sink, [&](int code) { exits.push_back(code); });
    const Reply items = table.call("menu_items", nlohmann::json::object());
    ASSERT_TRUE(items.ok());
    EXPECT_EQ(items.value(), menu_payload());

    EXPECT_TRUE(table.call("menu_choose", {{"id", "uninstall"}}).ok());
    ASSERT_EQ(sink->events().size(), 1u);
    EXPECT_EQ(sink->events()[0], (std::pair<std::string, nlohmann::json>{"tray", "uninstall"}));
    EXPECT_TRUE(exits.empty());

    EXPECT_TRUE(table.call("menu_choose", {{"id", "quit"}}).ok());
    EXPECT_EQ(exits, std::vector<int>{0});

    // An id outside the menu gets an error reply and raises nothing. The count is still 1 because
    // "quit" raised no event either.
    const Reply unknown = table.call("menu_choose", {{"id", "format-disk"}});
    EXPECT_FALSE(unknown.ok());
    EXPECT_EQ(sink->events().size(), 1u);
}

// An "agent" event's payload as the hook listener raises it.
nlohmann::json report(const std::string& state, const std::string& source) {
    return {{"state", state}, {"source", source}, {"session", ""}, {"project", ""}};
}

TEST(TrayStatus, TheTooltipFollowsTheAgentsEvents) {
    // One TrayStatus runs through all the steps, so each row depends on those before it and the
    // order matters. changed is what on_event should return: true only when the tooltip text
    // differs afterwards. When the second agent needs attention, its message replaces the list of
    // working agents; once it goes idle the first is shown again, so its busy state was kept
    // meanwhile.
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
    // Steps with another event name, an unknown state, a payload that is not an object or one
    // without a source must change nothing and must not throw.
    for (const Step& step : steps) {
        EXPECT_EQ(status.on_event(step.event, step.payload), step.changed) << step.payload.dump();
        EXPECT_EQ(status.tooltip(), step.tooltip) << step.payload.dump();
    }
    // Hooks of many agents at once: the list stays bounded.
    for (int i = 0; i < 100; ++i) status.on_event("agent", report("busy", "a" + std::to_string(i)));
    // One hundred different sources are busy here and none has gone idle, so the text cannot name
    // them all within 200 bytes.
    EXPECT_LT(status.tooltip().size(), 200u);
}

}  // namespace
}  // namespace ambly
