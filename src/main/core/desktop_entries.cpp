#include "desktop_entries.hpp"

#include "atomic_file.hpp"

namespace ambly {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLinkEntryHead =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Ambly\n"
    "Exec=";
constexpr std::string_view kLinkEntryTail =
    " %u\n"
    "Terminal=false\n"
    "NoDisplay=true\n"
    "MimeType=x-scheme-handler/ambly;\n";

// Quoting of an Exec argument in a desktop entry: escaped once for the command line and once more
// for the entry's string syntax.
std::string quote_exec(const std::string& path) {
    std::string out = "\"";
    for (const char c : path) {
        if (c == '\\') out += "\\\\\\\\";
        else if (c == '"' || c == '`' || c == '$') out += std::string("\\\\") + c;
        else out += c;
    }
    return out + '"';
}

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return std::string(s.substr(first, last - first + 1));
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A "Key=value" line of a desktop entry: its key and value without the blanks around "=".
struct KeyValue {
    std::string key, value;
};
std::optional<KeyValue> key_value(const std::string& line) {
    const auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#')) return std::nullopt;
    return KeyValue{trim(std::string_view(line).substr(0, eq)), trim(std::string_view(line).substr(eq + 1))};
}

// The user's own copy of the autostart entry with start at login switched on or off; only the
// [Desktop Entry] group is touched.
std::string switch_user_copy(const std::string& text, bool on) {
    std::vector<std::string> out;
    bool in_main = false, hidden_set = false;
    std::optional<std::size_t> main_header;
    for (const std::string& line : split_lines(text)) {
        if (line.starts_with('[')) {
            in_main = trim(line) == "[Desktop Entry]";
            if (in_main && !main_header) main_header = out.size();
            out.push_back(line);
            continue;
        }
        const auto kv = in_main ? key_value(line) : std::nullopt;
        if (kv && kv->key == "Hidden") {
            if (!on) {
                if (!hidden_set) out.push_back("Hidden=true");
                hidden_set = true;
            } else if (kv->value != "true") {
                out.push_back(line);
            }
            continue;
        }
        if (kv && on && kv->key == "X-GNOME-Autostart-enabled" && kv->value == "false") continue;
        out.push_back(line);
    }
    if (!on && !hidden_set) {
        if (main_header) {
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(*main_header) + 1, "Hidden=true");
        } else {
            out.insert(out.begin(), {"[Desktop Entry]", "Hidden=true"});
        }
    }
    std::string result;
    for (const std::string& line : out) result += line + '\n';
    // Keep a copy that had no final line break without one.
    if (!text.empty() && text.back() != '\n' && !result.empty()) result.pop_back();
    return result;
}

}  // namespace

std::string desktop_entry_name() { return AMBLY_APP_ID ".desktop"; }

fs::path own_executable() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self;
}

std::optional<fs::path> build_tree_of(const fs::path& executable) {
    std::error_code ec;
    fs::path dir = executable.parent_path();
    while (!dir.empty()) {
        if (fs::exists(dir / "CMakeCache.txt", ec)) return dir;
        const fs::path up = dir.parent_path();
        if (up == dir) break;
        dir = up;
    }
    return std::nullopt;
}

bool in_build_tree(const fs::path& executable) { return build_tree_of(executable).has_value(); }

InstallDocs install_docs(const fs::path& executable) {
    InstallDocs docs;
    if (const auto build = build_tree_of(executable)) {
        // "CMAKE_HOME_DIRECTORY:INTERNAL=/path/to/source" names the source folder.
        constexpr std::string_view key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
        std::error_code ec;
        const auto cache = read_whole_file(*build / "CMakeCache.txt", &ec);
        fs::path source = build->parent_path();
        for (const std::string& line : cache ? split_lines(*cache) : std::vector<std::string>{})
            if (line.starts_with(key)) source = trim(std::string_view(line).substr(key.size()));
        docs.readme = source / "README.md";
        return docs;
    }
    const fs::path prefix = executable.parent_path().parent_path();
    docs.readme = prefix / "share" / "doc" / "ambly" / "README.md";
    std::error_code ec;
    docs.manual = fs::exists(prefix / "share" / "man" / "man1" / "ambly.1.gz", ec);
    return docs;
}

std::string link_entry_text(const std::string& executable) {
    return std::string(kLinkEntryHead) + quote_exec(executable) + std::string(kLinkEntryTail);
}

bool is_link_entry(std::string_view text) {
    if (!text.starts_with(kLinkEntryHead) || !text.ends_with(kLinkEntryTail)) return false;
    if (text.size() < kLinkEntryHead.size() + kLinkEntryTail.size() + 2) return false;
    const std::string_view exec =
        text.substr(kLinkEntryHead.size(), text.size() - kLinkEntryHead.size() - kLinkEntryTail.size());
    return exec.front() == '"' && exec.back() == '"' && exec.find('\n') == std::string_view::npos;
}

const std::string_view kAutostartOverride =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Ambly\n"
    "Exec=ambly\n"
    "Hidden=true\n";

std::optional<fs::path> user_autostart_dir(const Environment& env) {
    const auto config = env.text("XDG_CONFIG_HOME");
    if (config && config->starts_with('/')) return fs::path(*config) / "autostart";
    const auto home = env.text("HOME");
    if (home && !home->empty()) return fs::path(*home) / ".config" / "autostart";
    return std::nullopt;
}

std::vector<fs::path> system_autostart_dirs(const Environment& env) {
    std::vector<fs::path> dirs;
    const std::string list = env.text("XDG_CONFIG_DIRS").value_or("");
    std::size_t start = 0;
    while (start <= list.size()) {
        auto end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        const std::string dir = list.substr(start, end - start);
        if (dir.starts_with('/')) dirs.push_back(fs::path(dir) / "autostart");
        start = end + 1;
    }
    if (dirs.empty()) dirs.push_back(fs::path("/etc/xdg/autostart"));
    return dirs;
}

std::error_code set_autostart(const fs::path& user_file, bool on) {
    std::error_code ec;
    const bool present = fs::exists(user_file, ec);
    if (ec) return ec;
    if (!present) {
        if (on) return {};
        fs::create_directories(user_file.parent_path(), ec);
        if (ec) return ec;
        return replace_file(user_file, kAutostartOverride);
    }
    const auto text = read_whole_file(user_file, &ec);
    if (!text) return ec ? ec : std::make_error_code(std::errc::io_error);
    if (on && *text == kAutostartOverride) {
        fs::remove(user_file, ec);
        return ec;
    }
    const std::string changed = switch_user_copy(*text, on);
    if (changed == *text) return {};
    return replace_file(user_file, changed);
}

std::string build_autostart_entry_text(const std::string& executable) {
    return "[Desktop Entry]\nType=Application\nName=Ambly\nComment=Started at login by ambly --autostart on\nExec=" +
           quote_exec(executable) + "\nTerminal=false\n";
}

std::optional<int> autostart_option(const std::vector<std::string>& args, const Environment& env, std::ostream& out,
                                    std::ostream& err, const fs::path& executable) {
    if (args.size() < 2) return std::nullopt;
    constexpr std::string_view kFlag = "--autostart";
    std::optional<std::string> value;
    if (args[1] == kFlag) {
        if (args.size() == 3) value = args[2];
    } else if (args[1].starts_with(std::string(kFlag) + "=")) {
        if (args.size() == 2) value = args[1].substr(kFlag.size() + 1);
    } else {
        return std::nullopt;
    }
    if (value != "on" && value != "off") {
        err << "usage: ambly --autostart on|off\n";
        return 2;
    }
    const bool on = *value == "on";
    const auto dir = user_autostart_dir(env);
    if (!dir) {
        err << "ambly: no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)\n";
        return 1;
    }
    const fs::path file = *dir / desktop_entry_name();
    if (const std::error_code ec = set_autostart(file, on)) {
        err << "ambly: cannot change " << file.string() << ": " << ec.message() << '\n';
        return 1;
    }
    if (!on) {
        out << "Ambly will not start at login (" << file.string() << ").\n";
        return 0;
    }
    std::error_code ec;
    bool starts = fs::exists(file, ec);  // the user's own copy, switched on
    for (const fs::path& d : system_autostart_dirs(env)) starts = starts || fs::exists(d / desktop_entry_name(), ec);
    if (!starts && in_build_tree(executable)) {
        // Nothing installed would start Ambly: this build tree's copy starts instead.
        fs::create_directories(file.parent_path(), ec);
        if (!ec) ec = replace_file(file, build_autostart_entry_text(executable.string()));
        if (ec) {
            err << "ambly: cannot change " << file.string() << ": " << ec.message() << '\n';
            return 1;
        }
        out << "Ambly will start at login: this build's " << executable.string() << " (" << file.string() << ").\n";
        return 0;
    }
    if (!starts) {
        err << "ambly: no autostart entry is installed (" << system_autostart_dirs(env).front().string() << '/'
            << desktop_entry_name() << "), so nothing starts Ambly at login; install the package first.\n";
        return 1;
    }
    out << "Ambly will start at login.\n";
    return 0;
}

}  // namespace ambly
