#include "agent_files.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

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

// Where Ambly notes the agent files it created, each with the bytes it last wrote there.
std::optional<fs::path> created_record(const std::optional<fs::path>& records, std::string_view agent) {
    if (!records) return std::nullopt;
    return *records / "agent-files-created" / std::string(agent);
}

std::optional<nlohmann::ordered_json> parse_document(std::string_view text) {
    auto value = nlohmann::ordered_json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

bool is_empty_object(std::string_view text) {
    const auto value = parse_document(text);
    return value && value->is_object() && value->empty();
}

}  // namespace

std::optional<fs::path> home_folder(const Environment& env) {
    if (auto home = env.text("HOME")) return fs::path(*home);
    if (auto profile = env.text("USERPROFILE")) return fs::path(*profile);
    return std::nullopt;
}

std::optional<AgentPaths> agent_paths(std::string_view agent, const std::optional<fs::path>& home) {
    const AgentInfo* info = find_agent(agent);
    if (!home || !info) return std::nullopt;
    fs::path folder = *home / info->folder;
    fs::path file = folder / info->file;
    return AgentPaths{std::move(folder), std::move(file)};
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

std::optional<std::string> agent_file_problem(const std::optional<fs::path>& home, std::string_view agent) {
    const auto paths = agent_paths(agent, home);
    if (!paths || !metadata_readable(paths->file)) return std::nullopt;
    const std::string where = paths->file.string() + ": ";
    std::error_code ec;
    const auto content = read_whole_file(paths->file, &ec);
    if (!content) return where + ec.message();
    if (!is_valid_utf8(*content)) return where + "not UTF-8 text";
    if (content->find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
    if (auto problem = json_text_problem(*content)) return where + *problem;
    return std::nullopt;
}

std::optional<std::string> write_agent_file(const std::optional<fs::path>& home, std::string_view agent,
                                            std::string_view content, const std::optional<fs::path>& records) {
    if (auto problem = json_text_problem(content)) return "refusing to write invalid JSON: " + *problem;

    const auto paths = agent_paths(agent, home);
    if (!paths) return "unknown agent";

    fs::path backup = paths->file;
    backup += kBackupSuffix;
    const auto record = created_record(records, agent);
    std::error_code ec;
    // Every failure names the file it was about, so the user knows where to look.
    const auto failed = [&ec](const fs::path& path) { return path.string() + ": " + ec.message(); };
    bool ours = false;  // a file Ambly created has no user's version to back up

    if (!metadata_readable(paths->file)) {
        // Ours from now on: noted before the file exists, so it is never taken for the user's.
        if (record) {
            fs::create_directories(record->parent_path(), ec);
            if (!ec) ec = replace_file(*record, content);
            if (ec) fs::remove(*record, ec);
        }
    } else if (record && metadata_readable(*record)) {
        // Ours only while nobody else has changed it since Ambly last wrote it.
        const auto current = read_whole_file(paths->file);
        const auto written = read_whole_file(*record);
        if (current && written && *current == *written) {
            if (is_empty_object(content)) {
                fs::remove(paths->file, ec);
                if (ec) return failed(paths->file);
                fs::remove(*record, ec);
                return std::nullopt;
            }
            ec = replace_file(*record, content);
            ours = !ec;
        }
        if (!current || !written || *current != *written || ec) fs::remove(*record, ec);
    } else if (metadata_readable(backup)) {
        // Settings that are again exactly what the user had get the user's own bytes back.
        const auto original = read_whole_file(backup);
        const auto before = original ? parse_document(*original) : std::nullopt;
        const auto after = parse_document(content);
        if (before && after && *before == *after) {
            ec = replace_file(paths->file, *original);
            if (ec) return failed(paths->file);
            fs::remove(backup, ec);
            return std::nullopt;
        }
    }

    fs::create_directories(paths->file.parent_path(), ec);
    if (ec) return failed(paths->file.parent_path());

    if (!ours && metadata_readable(paths->file) && !metadata_readable(backup)) {
        // The backup is made once and then trusted for good, so it must never exist half-written.
        const auto original = read_whole_file(paths->file, &ec);
        if (!original) return failed(paths->file);
        const fs::perms mode = fs::status(paths->file, ec).permissions();
        ec = replace_file(backup, *original, ec ? std::nullopt : std::optional(mode));
        if (ec) return "its backup " + failed(backup);
    }

    ec = replace_file(paths->file, content);
    if (ec) return failed(paths->file);
    return std::nullopt;
}

}  // namespace ambly
