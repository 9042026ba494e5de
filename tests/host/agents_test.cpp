#include "core/agents.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/agent_request.hpp"
#include "core/tray_menu.hpp"

namespace ambly {
namespace {

nlohmann::json shared_table() {
    std::ifstream in(AMBLY_AGENTS_JSON);
    return nlohmann::json::parse(in);
}

// The host's generated rows say what the page's JSON says, row for row and in its order.
TEST(Agents, HostRowsAreThePagesTable) {
    const nlohmann::json rows = shared_table().at("agents");
    ASSERT_EQ(rows.size(), std::size(kAgents));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const nlohmann::json& row = rows[i];
        const AgentInfo& agent = kAgents[i];
        SCOPED_TRACE(agent.id);
        EXPECT_EQ(agent.id, row.at("id").get<std::string>());
        EXPECT_EQ(agent.label, row.at("label").get<std::string>());
        EXPECT_EQ(agent.folder, row.at("folder").get<std::string>());
        EXPECT_EQ(agent.file, row.at("file").get<std::string>());
        EXPECT_EQ(agent.session_field, row.at("sessionField").get<std::string>());
        EXPECT_EQ(agent.folder_field, row.at("folderField").get<std::string>());
        EXPECT_EQ(agent.folder_field_is_list, row.at("folderFieldIsList").get<bool>());
        EXPECT_EQ(find_agent(agent.id), &agent);
    }
    EXPECT_EQ(find_agent("Claude"), nullptr);
    EXPECT_EQ(find_agent(""), nullptr);
}

// Each field once, ranked by the first agent naming it: this order decides which member a hook
// body's session comes from when it carries several.
TEST(Agents, HookInputFieldsInPreferenceOrder) {
    EXPECT_THAT(hook_session_fields(), testing::ElementsAre("session_id", "conversation_id"));
    const auto folders = hook_folder_fields();
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].name, "cwd");
    EXPECT_FALSE(folders[0].is_list);
    EXPECT_EQ(folders[1].name, "workspace_roots");
    EXPECT_TRUE(folders[1].is_list);
}

// Every row's own fields reach the host's readers: its session field names the session, its label
// names it in the tray.
TEST(Agents, EveryRowIsReadByTheHook) {
    for (const AgentInfo& agent : kAgents) {
        SCOPED_TRACE(agent.id);
        const std::string folder = agent.folder_field_is_list ? R"(["/home/ann/shop"])" : R"("/home/ann/shop")";
        const std::string body = "{\"" + std::string(agent.session_field) + "\":\"s-1\",\"" +
                                 std::string(agent.folder_field) + "\":" + folder + "}";
        EXPECT_EQ(hook_session(body), (HookSession{"s-1", "shop"}));

        TrayStatus status;
        status.on_event("agent", {{"state", "busy"}, {"source", agent.id}, {"session", "s-1"}, {"project", "shop"}});
        EXPECT_EQ(status.tooltip(), "Ambly: " + std::string(agent.label) + " is working; a game is on offer");
    }
}

}  // namespace
}  // namespace ambly
