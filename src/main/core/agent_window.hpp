#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ambly {

// The parent links of the system's processes, and their short names, as /proc gives them. Nothing
// else of another process is read.
class ProcessTree {
public:
    virtual ~ProcessTree() = default;
    // The parent of `pid`; nothing when the process is gone or cannot be read.
    virtual std::optional<long> parent(long pid) const = 0;
    // The process's short name (/proc/PID/comm, e.g. "tmux: server"); empty when unknown.
    virtual std::string name(long pid) const = 0;
};

// The real tree: /proc/PID/stat (its parent field alone) and /proc/PID/comm under `root`.
class ProcTree final : public ProcessTree {
public:
    explicit ProcTree(std::filesystem::path root = "/proc") : root_(std::move(root)) {}
    std::optional<long> parent(long pid) const override;
    std::string name(long pid) const override;

private:
    std::filesystem::path root_;
};

// A top-level window the window manager lists (_NET_CLIENT_LIST) and the process its client says
// owns it (_NET_WM_PID; 0 when it says nothing).
struct ClientWindow {
    std::uint32_t id = 0;
    long pid = 0;
};

// Where an agent's session is: the window that holds it, or, where no window does, a word for
// where it runs instead ("tmux", "ssh"; empty when nothing is known).
struct AgentPlace {
    std::optional<std::uint32_t> window;
    std::string where;
};

// How far up the tree the walk goes before giving up.
inline constexpr int kMaxAncestors = 64;

// Walks from `pid` up through its ancestors (itself first) and returns the first window a process
// on the way owns; several windows of one process (a terminal server's) give the newest, the last
// listed. A tmux server or an ssh daemon met before any window ends the walk: the session lives
// there, not in a window of this display.
AgentPlace locate_agent(long pid, const ProcessTree& tree, const std::vector<ClientWindow>& windows);

// The desktop's top-level windows, and asking its window manager to bring one to the front.
class DesktopWindows {
public:
    virtual ~DesktopWindows() = default;
    // The listed windows; nothing when there is no display to ask (none, or Wayland alone).
    virtual std::optional<std::vector<ClientWindow>> windows() = 0;
    // Asks for the window to be made the active one; false when the request could not be sent.
    virtual bool activate(std::uint32_t window) = 0;
};

// What "show" did: brought the agent's window forward, or why not, with where the session is.
struct ShowOutcome {
    bool shown = false;
    std::string where;
};

// Brings the window that holds process `pid` to the front. Only activates a window: the process
// and its ancestors are never signalled, and only their parent links and names are read.
ShowOutcome show_agent_window(long pid, const ProcessTree& tree, DesktopWindows& desktop);

}  // namespace ambly
