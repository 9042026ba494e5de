#include "agent_files.hpp"

#include <sys/stat.h>

#include "atomic_file.hpp"
#include "json_check.hpp"
#include "unicode_text.hpp"

namespace ambly {
namespace fs = std::filesystem;

namespace {

bool metadata_readable(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<fs::path> home_folder(const Environment& env) {
    if (auto home = env.text("HOME")) return fs::path(*home);
    if (auto profile = env.text("USERPROFILE")) return fs::path(*profile);
    return std::nullopt;
}

std::optional<AgentPaths> agent_paths(std::string_view agent, const std::optional<fs::path>& home) {
    if (!home) return std::nullopt;
    for (const AgentInfo& info : kAgents) {
        if (info.id == agent) {
            fs::path folder = *home / info.folder;
            fs::path file = folder / info.file;
            return AgentPaths{std::move(folder), std::move(file)};
        }
    }
    return std::nullopt;
}

std::vector<std::string> detect_agents(const std::optional<fs::path>& home) {
    std::vector<std::string> found;
    for (const AgentInfo& info : kAgents) {
        const auto paths = agent_paths(info.id, home);
        std::error_code ec;
        if (paths && fs::is_directory(paths->folder, ec)) found.emplace_back(info.id);
    }
    return found;
}

std::optional<std::string> read_agent_file(const std::optional<fs::path>& home, std::string_view agent) {
    const auto paths = agent_paths(agent, home);
    if (!paths) return std::nullopt;
    auto content = read_whole_file(paths->file);
    if (!content || !is_valid_utf8(*content)) return std::nullopt;
    return content;
}

std::optional<std::string> write_agent_file(const std::optional<fs::path>& home, std::string_view agent,
                                            std::string_view content) {
    if (auto problem = json_text_problem(content)) return "refusing to write invalid JSON: " + *problem;

    const auto paths = agent_paths(agent, home);
    if (!paths) return "unknown agent";

    std::error_code ec;
    fs::create_directories(paths->file.parent_path(), ec);
    if (ec) return ec.message();

    fs::path backup = paths->file;
    backup += kBackupSuffix;
    if (metadata_readable(paths->file) && !metadata_readable(backup)) {
        // The backup is made once and then trusted for good, so it must never exist half-written.
        const auto original = read_whole_file(paths->file, &ec);
        if (!original) return ec.message();
        const fs::perms mode = fs::status(paths->file, ec).permissions();
        ec = replace_file(backup, *original, ec ? std::nullopt : std::optional(mode));
        if (ec) return ec.message();
    }

    ec = replace_file(paths->file, content);
    if (ec) return ec.message();
    return std::nullopt;
}

}  // namespace ambly
