#include "core/command_table.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ambly {
namespace {

struct TableFixture : ::testing::Test {
    CommandTable table;
    int runs = 0;
    json seen;

    void SetUp() override {
        table.add("resize_popup", {{"height", ArgType::Number}}, [this](const Args& a) {
            ++runs;
            seen = a.number("height");
            return Reply();
        });
        table.add("lan_connect", {{"conn", ArgType::Text}, {"peerId", ArgType::Text}}, [this](const Args& a) {
            ++runs;
            seen = json::array({a.text("conn"), a.text("peerId")});
            return Reply();
        });
        table.add("popup_focusable", {{"on", ArgType::Flag}}, [this](const Args& a) {
            ++runs;
            seen = a.flag("on");
            return Reply();
        });
        table.add("lan_start", {}, [](const Args&) { return Reply(json::array({"id-1", "Ada"})); });
        table.add("write_agent_file", {}, [](const Args&) { return Reply::error("unknown agent"); });
    }
};

struct BadCall {
    const char* label;
    const char* command;
    json args;
    const char* argument;  // must be named in the error, with the command
};

TEST_F(TableFixture, WrongOrMissingArgumentsFailNamingArgumentAndCommandWithoutRunning) {
    const BadCall cases[] = {
        {"text for a number", "resize_popup", {{"height", "120"}}, "height"},
        {"null for a number", "resize_popup", {{"height", nullptr}}, "height"},
        {"missing number", "resize_popup", json::object(), "height"},
        {"no argument object at all", "resize_popup", nullptr, "height"},
        {"argument list instead of object", "resize_popup", json::array({120}), "height"},
        {"missing flag", "popup_focusable", json::object(), "on"},
        {"number for a flag", "popup_focusable", {{"on", 1}}, "on"},
        {"text for a flag", "popup_focusable", {{"on", "true"}}, "on"},
        {"snake_case peer id", "lan_connect", {{"conn", "c1"}, {"peer_id", "p"}}, "peerId"},
        {"lower-case peer id", "lan_connect", {{"conn", "c1"}, {"peerid", "p"}}, "peerId"},
        {"number for a text", "lan_connect", {{"conn", 7}, {"peerId", "p"}}, "conn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Reply r = table.call(c.command, c.args);
        EXPECT_FALSE(r.ok());
        EXPECT_NE(r.error_text().find(std::string("`") + c.argument + "`"), std::string::npos) << r.error_text();
        EXPECT_NE(r.error_text().find(std::string("`") + c.command + "`"), std::string::npos) << r.error_text();
    }
    EXPECT_EQ(runs, 0);
}

TEST_F(TableFixture, ConvertsArgumentsAndIgnoresExtraMembers) {
    EXPECT_TRUE(table.call("resize_popup", {{"height", 301.4}, {"width", "x"}}).ok());
    EXPECT_EQ(seen, 301.4);
    EXPECT_TRUE(table.call("resize_popup", {{"height", -3}}).ok());  // an integer is a number
    EXPECT_EQ(seen, -3.0);
    EXPECT_TRUE(table.call("lan_connect", {{"conn", "c1"}, {"peerId", "AbC"}, {"peer_id", 1}}).ok());
    EXPECT_EQ(seen, json::array({"c1", "AbC"}));
    EXPECT_TRUE(table.call("popup_focusable", {{"on", false}}).ok());
    EXPECT_EQ(seen, false);
    EXPECT_EQ(runs, 4);
}

TEST_F(TableFixture, ResultsAndErrorTextsPassThrough) {
    const Reply nothing = table.call("resize_popup", {{"height", 1}});
    EXPECT_TRUE(nothing.ok());
    EXPECT_TRUE(nothing.value().is_null());
    EXPECT_EQ(table.call("lan_start", nullptr).value(), json::array({"id-1", "Ada"}));
    const Reply err = table.call("write_agent_file", json::object());
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(err.error_text(), "unknown agent");
}

TEST_F(TableFixture, UnknownAndWrongCaseNamesFail) {
    for (const char* name : {"Resize_popup", "resize-popup", "", "detect_agents"}) {
        SCOPED_TRACE(name);
        const Reply r = table.call(name, {{"height", 1}});
        EXPECT_FALSE(r.ok());
        EXPECT_NE(r.error_text().find("unknown command"), std::string::npos);
    }
    EXPECT_EQ(runs, 0);
}

TEST(CommandTable, AHandlerThatThrowsFailsTheCallInsteadOfTheHost) {
    CommandTable table;
    table.add("boom", {}, [](const Args&) -> Reply { throw std::runtime_error("disk on fire"); });
    const Reply r = table.call("boom", json::object());
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error_text().find("disk on fire"), std::string::npos);
}

}  // namespace
}  // namespace ambly
