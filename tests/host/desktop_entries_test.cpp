// The per-user desktop entries: the build tree's link handler and the start-at-login override.
#include "core/desktop_entries.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "temp_dir.hpp"

namespace ambly {
namespace {

namespace fs = std::filesystem;
using testing_support::file_content;
using testing_support::TempDir;
using testing_support::write_file;

TEST(LinkHandler, OnlyACopyUnderACMakeBuildTreeCountsAsOne) {
    TempDir dir;
    write_file(dir.path() / "build" / "CMakeCache.txt", "");
    EXPECT_TRUE(in_build_tree(dir.path() / "build" / "src" / "main" / "ambly"));
    EXPECT_TRUE(in_build_tree(dir.path() / "build" / "ambly"));
    // An unpacked or installed tree beside it is not one.
    EXPECT_FALSE(in_build_tree(dir.path() / "root" / "usr" / "bin" / "ambly"));
    EXPECT_FALSE(in_build_tree("/usr/bin/ambly"));
}

TEST(InstallDocs, ABuildTreeNamesItsSourceReadmeAnInstalledCopyItsOwnDocs) {
    TempDir dir;
    // The build folder need not sit in the source folder: the cache says where the source is.
    write_file(dir.path() / "out" / "CMakeCache.txt",
               "# comment\nambly_SOURCE_DIR:STATIC=/elsewhere\nCMAKE_HOME_DIRECTORY:INTERNAL=" +
                   (dir.path() / "src").string() + "\nX:BOOL=ON\n");
    const InstallDocs build = install_docs(dir.path() / "out" / "src" / "main" / "ambly");
    EXPECT_EQ(build.readme, dir.path() / "src" / "README.md");
    EXPECT_FALSE(build.manual);

    const fs::path prefix = dir.path() / "root" / "usr";
    const InstallDocs bare = install_docs(prefix / "bin" / "ambly");
    EXPECT_EQ(bare.readme, prefix / "share" / "doc" / "ambly" / "README.md");
    EXPECT_FALSE(bare.manual) << "no manual page installed there";
    write_file(prefix / "share" / "man" / "man1" / "ambly.1.gz", "");
    EXPECT_TRUE(install_docs(prefix / "bin" / "ambly").manual);
    EXPECT_EQ(install_docs("/usr/bin/ambly").readme, fs::path("/usr/share/doc/ambly/README.md"));
}

TEST(LinkHandler, EntriesWeWroteAreRecognisedForAnyPathAndNothingElseIs) {
    for (const std::string path : {"/home/a/ambly/build/src/main/ambly", "/tmp/with space/$HOME/`x`/\"q\"\\b/ambly"}) {
        SCOPED_TRACE(path);
        const std::string entry = link_entry_text(path);
        EXPECT_TRUE(is_link_entry(entry));
        EXPECT_NE(entry.find("MimeType=x-scheme-handler/ambly;\n"), std::string::npos);
    }
    // Quoting as the desktop entry rules want it: once for the command line, once for the string.
    EXPECT_NE(link_entry_text("/a b/$x\\y").find("Exec=\"/a b/\\\\$x\\\\\\\\y\" %u\n"), std::string::npos);

    const std::string ours = link_entry_text("/b/ambly");
    const std::string touched[] = {
        ours + "X-Mine=1\n",                                                            // a line added by the user
        "# mine\n" + ours,                                                              // a comment above
        std::string(ours).replace(ours.find("NoDisplay=true"), 14, "NoDisplay=false"),  // shown in menus
        std::string(ours).replace(ours.find("\"/b/ambly\""), 10, "/b/ambly"),           // unquoted Exec
        "[Desktop Entry]\nType=Application\nName=Ambly\nExec=\"\n\" %u\n",              // cut short
        "",
    };
    for (const std::string& text : touched) EXPECT_FALSE(is_link_entry(text)) << text;
}

struct AutostartCase {
    const char* label;
    std::optional<std::string> before;  // the per-user file, or none
    bool on;
    std::optional<std::string> after;
};

TEST(Autostart, SwitchesThroughThePerUserFileAndKeepsTheUsersOwnCopy) {
    const std::string override_text(kAutostartOverride);
    const std::string copy = "[Desktop Entry]\nType=Application\nName=Ambly\nExec=env FOO=1 ambly\n";
    const AutostartCase cases[] = {
        {"off, nothing there: the override", std::nullopt, false, override_text},
        {"off twice: unchanged", override_text, false, override_text},
        {"on removes our override", override_text, true, std::nullopt},
        {"on with nothing there writes nothing", std::nullopt, true, std::nullopt},
        {"off on the user's copy sets Hidden in it", copy, false,
         "[Desktop Entry]\nHidden=true\nType=Application\nName=Ambly\nExec=env FOO=1 ambly\n"},
        {"off replaces Hidden=false in place", "[Desktop Entry]\nExec=x\nHidden = false\nName=A\n", false,
         "[Desktop Entry]\nExec=x\nHidden=true\nName=A\n"},
        {"on drops what a desktop's startup settings wrote",
         "[Desktop Entry]\nExec=x\nHidden=true\nX-GNOME-Autostart-enabled=false\nName=A", true,
         "[Desktop Entry]\nExec=x\nName=A"},
        {"on leaves Hidden in another group alone",
         "[Desktop Entry]\nExec=x\nHidden=true\n[Desktop Action a]\nHidden=true\n", true,
         "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n"},
        {"off on a file with no entry group adds one", "# empty\n", false, "[Desktop Entry]\nHidden=true\n# empty\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const fs::path file = dir.path() / "config" / "autostart" / desktop_entry_name();
        if (c.before) write_file(file, *c.before);
        EXPECT_FALSE(set_autostart(file, c.on));
        EXPECT_EQ(file_content(file), c.after);
    }
}

TEST(Autostart, CommandLineFindsTheUsersFolderAndReportsWhatHappens) {
    TempDir dir;
    const std::string home = (dir.path() / "home").string(), config = (dir.path() / "cfg").string();
    const fs::path etc = dir.path() / "etc";
    const fs::path user_file = fs::path(config) / "autostart" / desktop_entry_name();
    const auto run = [](const std::vector<std::string>& args, const MapEnvironment& env, std::string* out = nullptr) {
        std::ostringstream o, e;
        const auto status = autostart_option(args, env, o, e, "/usr/bin/ambly");
        if (out) *out = o.str() + e.str();
        return status;
    };
    const MapEnvironment env({{"HOME", home}, {"XDG_CONFIG_HOME", config}, {"XDG_CONFIG_DIRS", etc.string()}});

    EXPECT_EQ(run({"ambly"}, env), std::nullopt);
    EXPECT_EQ(run({"ambly", "ambly://join/ABCD"}, env), std::nullopt);
    for (const auto& bad : std::vector<std::vector<std::string>>{{"ambly", "--autostart"},
                                                                 {"ambly", "--autostart", "yes"},
                                                                 {"ambly", "--autostart=", "on"},
                                                                 {"ambly", "--autostart", "on", "x"}}) {
        EXPECT_EQ(run(bad, env), 2) << bad.back();
    }
    EXPECT_FALSE(fs::exists(user_file));

    std::string said;
    EXPECT_EQ(run({"ambly", "--autostart", "off"}, env, &said), 0);
    EXPECT_EQ(file_content(user_file), std::string(kAutostartOverride));
    EXPECT_NE(said.find("will not start at login"), std::string::npos) << said;

    // Not installed: the override goes, but nothing would start Ambly, and it says so.
    EXPECT_EQ(run({"ambly", "--autostart=on"}, env, &said), 1);
    EXPECT_FALSE(fs::exists(user_file));
    EXPECT_NE(said.find("no autostart entry is installed"), std::string::npos) << said;

    write_file(etc / "autostart" / desktop_entry_name(), "[Desktop Entry]\nType=Application\nName=Ambly\nExec=ambly\n");
    EXPECT_EQ(run({"ambly", "--autostart", "on"}, env, &said), 0);
    EXPECT_NE(said.find("will start at login"), std::string::npos) << said;

    // A relative XDG_CONFIG_HOME is not valid: HOME/.config is used.
    const MapEnvironment relative({{"HOME", home}, {"XDG_CONFIG_HOME", "cfg"}});
    EXPECT_EQ(run({"ambly", "--autostart", "off"}, relative), 0);
    EXPECT_TRUE(fs::exists(fs::path(home) / ".config" / "autostart" / desktop_entry_name()));

    // An unwritable folder is an error, not a silent success.
    write_file(dir.path() / "file", "");
    const MapEnvironment blocked({{"XDG_CONFIG_HOME", (dir.path() / "file").string()}});
    EXPECT_EQ(run({"ambly", "--autostart", "off"}, blocked, &said), 1);
    EXPECT_NE(said.find("cannot change"), std::string::npos) << said;
    EXPECT_EQ(run({"ambly", "--autostart", "off"}, MapEnvironment({})), 1);
}

// From a build tree, on and off work as from the package: with nothing installed, "on" writes an
// entry that starts this build's copy, "off" hides it, "on" again shows it.
TEST(Autostart, ABuildTreeCopyStartsItselfWhenNothingInstalledWould) {
    TempDir dir;
    write_file(dir.path() / "build" / "CMakeCache.txt", "");
    const fs::path exe = dir.path() / "build" / "src" / "main" / "ambly";
    const fs::path config = dir.path() / "cfg";
    const fs::path user_file = config / "autostart" / desktop_entry_name();
    const MapEnvironment env({{"HOME", (dir.path() / "home").string()},
                              {"XDG_CONFIG_HOME", config.string()},
                              {"XDG_CONFIG_DIRS", (dir.path() / "etc").string()}});
    const auto run = [&](const char* value, std::string* said) {
        std::ostringstream o, e;
        const auto status = autostart_option({"ambly", "--autostart", value}, env, o, e, exe);
        *said = o.str() + e.str();
        return status;
    };
    std::string said;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(run("on", &said), 0) << said;
        EXPECT_NE(said.find("will start at login"), std::string::npos) << said;
        EXPECT_EQ(file_content(user_file), build_autostart_entry_text(exe.string()));
        EXPECT_EQ(run("off", &said), 0) << said;
        EXPECT_NE(file_content(user_file).value_or("").find("Hidden=true"), std::string::npos);
        EXPECT_NE(file_content(user_file).value_or("").find(exe.string()), std::string::npos)
            << "the same entry, hidden";
    }
    // Once a package's entry is there, "on" lets it start Ambly.
    write_file(dir.path() / "etc" / "autostart" / desktop_entry_name(), "[Desktop Entry]\nExec=ambly\n");
    fs::remove(user_file);
    EXPECT_EQ(run("off", &said), 0);
    EXPECT_EQ(run("on", &said), 0) << said;
    EXPECT_FALSE(fs::exists(user_file)) << "the override went; the installed entry starts Ambly";
}

}  // namespace
}  // namespace ambly
