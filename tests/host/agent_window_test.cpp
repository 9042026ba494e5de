#include "core/agent_window.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <tuple>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace ambly {
namespace {

using testing_support::TempDir;

// A /proc of a few processes: each with its stat line and comm, as the kernel writes them.
class FakeProc {
public:
    void add(long pid, const std::string& comm, long ppid) {
        const auto dir = tmp_.path() / std::to_string(pid);
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "stat") << pid << " (" << comm << ") S " << ppid << " " << pid << " " << pid
                                    << " 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 12345\n";
        std::ofstream(dir / "comm") << comm << "\n";
    }
    ProcTree tree() const { return ProcTree(tmp_.path()); }
    const std::filesystem::path& root() const { return tmp_.path(); }

private:
    TempDir tmp_;
};

class FakeDesktop final : public DesktopWindows {
public:
    std::optional<std::vector<ClientWindow>> list;
    std::vector<std::uint32_t> activated;
    bool accept = true;

    std::optional<std::vector<ClientWindow>> windows() override { return list; }
    bool activate(std::uint32_t window) override {
        activated.push_back(window);
        return accept;
    }
};

TEST(ProcTree, ReadsTheParentAfterTheLastParenthesisOfTheName) {
    FakeProc proc;
    proc.add(300, "node", 200);
    proc.add(301, "a) S 7 (b", 250);  // a name can hold spaces and parentheses
    const ProcTree tree = proc.tree();
    EXPECT_EQ(tree.parent(300), 200);
    EXPECT_EQ(tree.name(300), "node");
    EXPECT_EQ(tree.parent(301), 250);
    EXPECT_EQ(tree.parent(999), std::nullopt);  // gone
    EXPECT_EQ(tree.name(999), "");

    std::filesystem::create_directories(proc.root() / "302");
    std::ofstream(proc.root() / "302" / "stat") << "302 (broken";
    EXPECT_EQ(tree.parent(302), std::nullopt);
}

TEST(ProcTree, ReadsTheRealParentOfThisProcess) {
    const ProcTree tree;
    EXPECT_EQ(tree.parent(long(::getpid())), long(::getppid()));
}

// The agent (500) runs under a shell (400) in a terminal (300) started by the session (200) under
// init; the cases vary what lies above the agent and which windows the desktop lists.
struct WalkCase {
    const char* name;
    std::vector<std::tuple<long, std::string, long>> processes;
    std::vector<ClientWindow> windows;
    std::optional<std::uint32_t> window;
    std::string where;
};

class Walk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(Walk, FindsTheWindowOrWhereTheSessionIs) {
    const WalkCase& c = GetParam();
    FakeProc proc;
    for (const auto& [pid, comm, ppid] : c.processes) proc.add(pid, comm, ppid);
    const AgentPlace place = locate_agent(500, proc.tree(), c.windows);
    EXPECT_EQ(place.window, c.window);
    EXPECT_EQ(place.where, c.where);
}

const std::vector<std::tuple<long, std::string, long>> kTerminal = {
    {1, "systemd", 0}, {200, "xfce4-session", 1}, {300, "xterm", 200}, {400, "bash", 300}, {500, "claude", 400}};

INSTANTIATE_TEST_SUITE_P(
    Cases, Walk,
    ::testing::Values(
        WalkCase{"terminal", kTerminal, {{0x100, 200}, {0x200, 300}, {0x300, 777}}, 0x200, ""},
        // The nearest ancestor wins over the session's own window further up.
        WalkCase{"nearest", kTerminal, {{0x100, 200}, {0x200, 300}}, 0x200, ""},
        // A terminal server with several windows: the newest, listed last.
        WalkCase{"newest", kTerminal, {{0x200, 300}, {0x201, 300}}, 0x201, ""},
        WalkCase{"agent's own window", kTerminal, {{0x500, 500}, {0x200, 300}}, 0x500, ""},
        WalkCase{"no window", kTerminal, {{0x300, 777}, {0x400, 0}}, std::nullopt, ""},
        // tmux's server is a child of init, not of any terminal: the walk stops there.
        WalkCase{"tmux",
                 {{1, "systemd", 0}, {250, "tmux: server", 1}, {400, "bash", 250}, {500, "claude", 400}},
                 {{0x100, 1}},
                 std::nullopt,
                 "tmux"},
        WalkCase{"ssh",
                 {{1, "systemd", 0}, {240, "sshd", 1}, {250, "sshd", 240}, {400, "bash", 250}, {500, "claude", 400}},
                 {},
                 std::nullopt,
                 "ssh"},
        WalkCase{"ssh session process",
                 {{1, "systemd", 0}, {250, "sshd-session", 1}, {400, "zsh", 250}, {500, "codex", 400}},
                 {},
                 std::nullopt,
                 "ssh"},
        // A terminal started from inside tmux holds the agent in its own window.
        WalkCase{"terminal under tmux",
                 {{1, "systemd", 0},
                  {250, "tmux: server", 1},
                  {300, "xterm", 250},
                  {400, "bash", 300},
                  {500, "claude", 400}},
                 {{0x300, 300}},
                 0x300,
                 ""},
        WalkCase{"gone", {}, {{0x100, 1}}, std::nullopt, ""},
        // A loop in a broken tree ends instead of spinning.
        WalkCase{"loop", {{400, "bash", 500}, {500, "claude", 400}}, {}, std::nullopt, ""}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(Walk, GivesUpAfterTheDepthLimit) {
    FakeProc proc;
    // A chain longer than the limit, the window at its top.
    const long top = 1000;
    proc.add(top, "xterm", 1);
    for (long pid = top + 1; pid <= top + kMaxAncestors + 5; ++pid) proc.add(pid, "sh", pid - 1);
    const std::vector<ClientWindow> windows{{0x42, top}};
    EXPECT_EQ(locate_agent(top + kMaxAncestors - 1, proc.tree(), windows).window, 0x42u);
    EXPECT_EQ(locate_agent(top + kMaxAncestors + 5, proc.tree(), windows).window, std::nullopt);
}

TEST(ShowAgentWindow, ActivatesTheFoundWindowOrSaysWhereTheSessionIs) {
    FakeProc proc;
    for (const auto& [pid, comm, ppid] : kTerminal) proc.add(pid, comm, ppid);
    proc.add(600, "tmux: server", 1);
    proc.add(601, "gemini", 600);

    FakeDesktop desktop;
    desktop.list = std::vector<ClientWindow>{{0x200, 300}};
    ShowOutcome out = show_agent_window(500, proc.tree(), desktop);
    EXPECT_TRUE(out.shown);
    EXPECT_EQ(desktop.activated, std::vector<std::uint32_t>{0x200});

    desktop.activated.clear();
    out = show_agent_window(601, proc.tree(), desktop);
    EXPECT_FALSE(out.shown);
    EXPECT_EQ(out.where, "tmux");
    EXPECT_TRUE(desktop.activated.empty());

    // No display to ask (Wayland alone, or none): nothing is activated, and tmux is still told.
    desktop.list = std::nullopt;
    EXPECT_FALSE(show_agent_window(500, proc.tree(), desktop).shown);
    EXPECT_EQ(show_agent_window(601, proc.tree(), desktop).where, "tmux");
    EXPECT_TRUE(desktop.activated.empty());

    // A request the display refused is not reported as shown.
    desktop.list = std::vector<ClientWindow>{{0x200, 300}};
    desktop.accept = false;
    EXPECT_FALSE(show_agent_window(500, proc.tree(), desktop).shown);
}

}  // namespace
}  // namespace ambly
