#include "agent_window.hpp"

#include <cstdio>
#include <fstream>
#include <set>
#include <string_view>

namespace ambly {

namespace {

// The first line of a small /proc file, at most `limit` bytes of it.
std::string first_line(const std::filesystem::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string line(limit, '\0');
    in.read(line.data(), std::streamsize(limit));
    line.resize(std::size_t(in.gcount()));
    if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end);
    return line;
}

// What a process's name says about where the processes under it live.
std::string_view place_of(std::string_view name) {
    if (name == "tmux: server") return "tmux";
    // OpenSSH 9.8 and later run each connection as sshd-session.
    if (name == "sshd" || name == "sshd-session") return "ssh";
    return {};
}

}  // namespace

std::optional<long> ProcTree::parent(long pid) const {
    // "pid (comm) state ppid …": the name may hold anything, spaces and ')' included, so the fields
    // are read after its last ')'.
    const std::string line = first_line(root_ / std::to_string(pid) / "stat", 1024);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    char state = 0;
    long ppid = -1;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || ppid < 0) return std::nullopt;
    return ppid;
}

std::string ProcTree::name(long pid) const { return first_line(root_ / std::to_string(pid) / "comm", 64); }

AgentPlace locate_agent(long pid, const ProcessTree& tree, const std::vector<ClientWindow>& windows) {
    std::set<long> seen;
    for (int step = 0; step < kMaxAncestors && pid > 0 && seen.insert(pid).second; ++step) {
        for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
            if (it->pid == pid) return {it->id, {}};
        }
        if (const auto where = place_of(tree.name(pid)); !where.empty()) return {std::nullopt, std::string(where)};
        if (pid == 1) break;
        const auto up = tree.parent(pid);
        if (!up) break;
        pid = *up;
    }
    return {};
}

ShowOutcome show_agent_window(long pid, const ProcessTree& tree, DesktopWindows& desktop) {
    const auto windows = desktop.windows();
    const AgentPlace place = locate_agent(pid, tree, windows ? *windows : std::vector<ClientWindow>{});
    if (place.window && desktop.activate(*place.window)) return {true, {}};
    return {false, place.where};
}

}  // namespace ambly
