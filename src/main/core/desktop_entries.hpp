#pragma once

// Ambly's desktop entries in the user's folders: the per-user `ambly://` handler a build tree
// registers, and the per-user override that switches the installed start-at-login entry off.
// Both files carry the installed entries' own name, `<application id>.desktop`, so the per-user
// one takes the installed one's place (the XDG rule for desktop entries of the same name).

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "environment.hpp"

namespace ambly {

// "<application id>.desktop": the name of the packaged, autostart and per-user entries alike.
std::string desktop_entry_name();

// --- The link handler -------------------------------------------------------------------------

// The running program's own path (/proc/self/exe); empty when the system does not say.
std::filesystem::path own_executable();

// The CMake build folder `executable` runs from (the nearest folder above it holding
// CMakeCache.txt), or nothing for an installed copy.
std::optional<std::filesystem::path> build_tree_of(const std::filesystem::path& executable);

// True when `executable` runs from a CMake build tree; such a copy registers itself per user. An
// installed copy leaves that to the packaged entry.
bool in_build_tree(const std::filesystem::path& executable);

// Where this copy's own guide is, for messages that send the user there.
struct InstallDocs {
    // A build tree's: README.md of the source folder it was configured from (its CMakeCache.txt's
    // CMAKE_HOME_DIRECTORY). An installed copy's, <prefix>/bin/ambly: <prefix>/share/doc/ambly/README.md.
    std::filesystem::path readme;
    // The manual page is installed beside it (<prefix>/share/man/man1/ambly.1.gz): `man ambly` works.
    bool manual = false;
};
InstallDocs install_docs(const std::filesystem::path& executable);

// The per-user handler entry that a build-tree copy at `executable` writes.
std::string link_entry_text(const std::string& executable);

// True when `text` is exactly what `link_entry_text` writes, for whatever executable: an entry of
// ours that an installed copy may remove. An entry the user wrote or changed is never ours.
bool is_link_entry(std::string_view text);

// --- Start at login ---------------------------------------------------------------------------

// The per-user autostart folder: $XDG_CONFIG_HOME/autostart ($HOME/.config when the variable is
// unset or not an absolute path); nothing without either.
std::optional<std::filesystem::path> user_autostart_dir(const Environment& env);

// The folders searched for the installed autostart entry: $XDG_CONFIG_DIRS (default /etc/xdg),
// each joined with "autostart".
std::vector<std::filesystem::path> system_autostart_dirs(const Environment& env);

// The override written when nothing of the user's is there yet.
extern const std::string_view kAutostartOverride;

// Turns start at login on or off for this user through the per-user file `user_file`:
//   off: no file → the override (Hidden=true); the user's own copy → Hidden=true set in it.
//   on:  our override → removed; the user's own copy → its Hidden=true and
//        X-GNOME-Autostart-enabled=false lines dropped; no file → nothing to do.
// Only the [Desktop Entry] group is read or changed; the rest of a user's copy is kept as it is.
std::error_code set_autostart(const std::filesystem::path& user_file, bool on);

// The per-user autostart entry a build-tree copy at `executable` writes when no installed entry
// would start Ambly at login.
std::string build_autostart_entry_text(const std::string& executable);

// `ambly --autostart on|off` (or `--autostart=on|off`): nothing when `args` (program path first)
// ask for something else; otherwise does it, reports on `out`/`err`, and gives the exit status:
// 0 done, 1 the file could not be written or nothing installed starts Ambly at login, 2 bad use.
// `executable` is the running copy: from a build tree, `on` with no installed entry writes one
// that starts this copy, so on and off work the same there as from the package.
std::optional<int> autostart_option(const std::vector<std::string>& args, const Environment& env, std::ostream& out,
                                    std::ostream& err, const std::filesystem::path& executable);

}  // namespace ambly
