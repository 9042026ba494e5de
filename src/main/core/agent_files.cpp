#include "agent_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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

// A settings file's bytes, or why they are not read: the system's message, "not a regular file"
// or "larger than 4 MiB". Opened without waiting (a FIFO's open would wait for a writer) and
// checked on the opened file, so what is read is what was checked.
struct Read {
    std::optional<std::string> content;
    std::string problem;
};
Read read_settings(const fs::path& path) {
    const auto too_large = [] { return Read{std::nullopt, "larger than 4 MiB"}; };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return {std::nullopt, std::error_code(errno, std::generic_category()).message()};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {std::nullopt, std::error_code(errno, std::generic_category()).message()};
    if (!S_ISREG(st.st_mode)) return {std::nullopt, "not a regular file"};
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxAgentFileBytes) return too_large();
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {std::nullopt, std::error_code(errno, std::generic_category()).message()};
        if (n == 0) break;
        // It may have grown since fstat.
        if (content.size() + static_cast<std::size_t>(n) > kMaxAgentFileBytes) return too_large();
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return {std::move(content), {}};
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
    auto content = read_settings(paths->file).content;
    if (!content || !is_valid_utf8(*content)) return std::nullopt;
    return content;
}

std::optional<std::string> agent_file_problem(const std::optional<fs::path>& home, std::string_view agent) {
    const auto paths = agent_paths(agent, home);
    if (!paths || !metadata_readable(paths->file)) return std::nullopt;
    const std::string where = paths->file.string() + ": ";
    const auto [content, problem] = read_settings(paths->file);
    if (!content) return where + problem;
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

    // What is there must be a settings file we could read back: never a FIFO, a device or a huge file.
    if (metadata_readable(paths->file)) {
        if (const Read there = read_settings(paths->file); !there.content)
            return paths->file.string() + ": " + there.problem;
    }

    if (!metadata_readable(paths->file)) {
        // Ours from now on: noted before the file exists, so it is never taken for the user's.
        if (record) {
            fs::create_directories(record->parent_path(), ec);
            if (!ec) ec = replace_file(*record, content);
            if (ec) fs::remove(*record, ec);
        }
    } else if (record && metadata_readable(*record)) {
        // Ours only while nobody else has changed it since Ambly last wrote it.
        const auto current = read_settings(paths->file).content;
        const auto written = read_settings(*record).content;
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
        const auto original = read_settings(backup).content;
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
        const Read original = read_settings(paths->file);
        if (!original.content) return paths->file.string() + ": " + original.problem;
        const fs::perms mode = fs::status(paths->file, ec).permissions();
        ec = replace_file(backup, *original.content, ec ? std::nullopt : std::optional(mode));
        if (ec) return "its backup " + failed(backup);
    }

    ec = replace_file(paths->file, content);
    if (ec) return failed(paths->file);
    return std::nullopt;
}

}  // namespace ambly
