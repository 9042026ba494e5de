#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents.hpp"
#include "environment.hpp"

namespace ambly {

// The agents whose settings files carry Ambly's hook entries are the rows of `kAgents` (agents.hpp).

// The suffix of the one-time copy of a settings file as it was before Ambly first wrote it.
inline constexpr std::string_view kBackupSuffix = ".ambly-backup";

// The user's home folder: HOME, else USERPROFILE (each only when valid Unicode), else none.
std::optional<std::filesystem::path> home_folder(const Environment& env);

struct AgentPaths {
    std::filesystem::path folder;
    std::filesystem::path file;
};

// Where a known agent keeps its settings; nothing for an unknown id (exact, case-sensitive) or no home.
std::optional<AgentPaths> agent_paths(std::string_view agent, const std::optional<std::filesystem::path>& home);

// The ids of the agents whose folder exists as a folder, in table order.
std::vector<std::string> detect_agents(const std::optional<std::filesystem::path>& home);

// Settings files larger than this are not read (nor written over): no agent's settings come close.
inline constexpr std::uintmax_t kMaxAgentFileBytes = 4 * 1024 * 1024;

// The agent's settings text; nothing when unknown, missing, unreadable, not a regular file, larger
// than kMaxAgentFileBytes or not UTF-8. Never blocks: a FIFO or device there is not opened for
// reading at all.
std::optional<std::string> read_agent_file(const std::optional<std::filesystem::path>& home, std::string_view agent);

// Why the agent's settings file cannot be used: its path and what is wrong (the parse error's line
// and column, not UTF-8, unreadable, "not a regular file", "larger than 4 MiB"); nothing when it
// is absent, empty or a JSON document.
std::optional<std::string> agent_file_problem(const std::optional<std::filesystem::path>& home, std::string_view agent);

// Writes the page's settings text after checking it is JSON, keeping a one-time backup of the user's
// file. Returns the error text, or nothing on success.
//
// Writing leaves the agent's folder as it was before Ambly first wrote there whenever it can:
// - a file Ambly created (noted under `records`, Ambly's data folder, with the bytes last written)
//   that is still exactly as Ambly left it and is now given an empty object goes away;
// - a file given back exactly the settings of its backup gets the backup's own bytes again, and the
//   backup goes away.
std::optional<std::string> write_agent_file(const std::optional<std::filesystem::path>& home, std::string_view agent,
                                            std::string_view content,
                                            const std::optional<std::filesystem::path>& records = std::nullopt);

}  // namespace ambly
