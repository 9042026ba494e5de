/*
 * Runs the functions that find, read, check and replace the agents' settings files against real
 * files in a temporary folder that stands in for the user's home. A successful write gives back an
 * empty optional and a refused one gives the message for the user, so most checks look at that
 * result first and then at what is left on disk: the file, its backup, its mode and any stray
 * files. Calls that need another user or could block run in a forked child, which reports through
 * its exit status or a pipe. Disk failures are brought about by a limit on the size of written
 * files, held only around the one call.
 */
#include "core/agent_files.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "temp_dir.hpp"

namespace ambly {
namespace {

// Takes the map by value so that a brace list in the call can build it in place, then moves it on.
MapEnvironment env(std::map<std::string, std::string> vars) { return MapEnvironment(std::move(vars)); }

namespace fs = std::filesystem;
using testing_support::file_content;
using testing_support::file_mode;
using testing_support::TempDir;
using testing_support::write_file;

// HOME wins when both are set. A value that is not valid UTF-8 is passed over like a missing one,
// and with nothing usable left the answer is an empty optional, not an empty path.
TEST(HomeFolder, HomeThenUserProfileEachOnlyWhenUnicode) {
    EXPECT_EQ(home_folder(env({{"HOME", "/h"}, {"USERPROFILE", "C:\\u"}})), fs::path("/h"));
    EXPECT_EQ(home_folder(env({{"USERPROFILE", "C:\\u"}})), fs::path("C:\\u"));
    // The byte 0xff cannot occur in UTF-8, so HOME is skipped here and USERPROFILE is taken.
    EXPECT_EQ(home_folder(env({{"HOME", "/h\xff"}, {"USERPROFILE", "/u"}})), fs::path("/u"));
    EXPECT_EQ(home_folder(env({{"HOME", "/h\xff"}})), std::nullopt);
    EXPECT_EQ(home_folder(env({})), std::nullopt);
}

// GoogleTest builds a new fixture object for every test, so each one starts with its own empty
// home and must create the agent folders it needs. The path helpers only join names; they do not
// create anything.
class AgentFiles : public testing::Test {
protected:
    fs::path claude_file() const { return home_.path() / ".claude" / "settings.json"; }
    fs::path claude_backup() const { return home_.path() / ".claude" / "settings.json.ambly-backup"; }
    fs::path codex_file() const { return home_.path() / ".codex" / "hooks.json"; }
    // Wrapped in an optional because the functions under test take one; they are given nullopt for
    // a user without a known home.
    std::optional<fs::path> home() const { return home_.path(); }

    // Sorted because directory_iterator promises no order. It lists everything in the folder,
    // hidden names too, so an exact match on the result also proves that no temporary file was
    // left behind. It throws if the folder does not exist.
    std::vector<std::string> folder_entries(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir home_;
};

TEST_F(AgentFiles, DetectsAgentFoldersOnly) {
    EXPECT_THAT(detect_agents(home()), testing::IsEmpty());
    fs::create_directory(home_.path() / ".claude");
    // The right name is not enough: this plain file must not count as an agent's folder, and codex
    // shows up only once a directory takes its place.
    write_file(home_.path() / ".codex", "not a folder");
    EXPECT_THAT(detect_agents(home()), testing::ElementsAre("claude"));
    fs::remove(home_.path() / ".codex");
    fs::create_directory(home_.path() / ".codex");
    EXPECT_THAT(detect_agents(home()), testing::ElementsAre("claude", "codex"));
    EXPECT_THAT(detect_agents(std::nullopt), testing::IsEmpty());
}

// Every reason for not having the text gives the same empty optional: no file, bytes that are not
// UTF-8, an unknown agent, no home, or a folder where the file should be. Names are matched with
// their case, so "Claude" is unknown.
TEST_F(AgentFiles, ReadsOnlyKnownReadableUtf8Files) {
    fs::create_directory(home_.path() / ".claude");
    EXPECT_EQ(read_agent_file(home(), "claude"), std::nullopt);  // folder without file

    write_file(claude_file(), "{\"hooks\": {}}\n");
    // The lone byte 0xe9 would have to begin a three-byte UTF-8 sequence, but a quote follows it.
    // The test also relies on write_file to make the missing .codex folder.
    write_file(codex_file(), "{\"caf\xe9\": 1}");  // Latin-1
    EXPECT_EQ(read_agent_file(home(), "claude"), "{\"hooks\": {}}\n");
    EXPECT_EQ(read_agent_file(home(), "codex"), std::nullopt);
    EXPECT_EQ(read_agent_file(home(), "Claude"), std::nullopt);
    EXPECT_EQ(read_agent_file(std::nullopt, "claude"), std::nullopt);

    fs::remove(codex_file());
    fs::create_directory(codex_file());
    EXPECT_EQ(read_agent_file(home(), "codex"), std::nullopt);
}

// The text is checked before the agent's name: "Claude" is unknown, yet the call below with bad
// JSON reports the JSON. A refusal must leave the old content, make no backup and create no
// folder.
TEST_F(AgentFiles, InvalidJsonIsRefusedBeforeAnythingElse) {
    write_file(codex_file(), "{\"old\": true}");
    // The text is three characters long, so its missing end is reported at column 4.
    EXPECT_EQ(write_agent_file(home(), "codex", "[1,"),
              "refusing to write invalid JSON: parse error at line 1, column 4: syntax error while parsing value - "
              "unexpected end of input; expected '[', '{', or a literal");
    EXPECT_THAT(*write_agent_file(home(), "Claude", "{\"a\":1}\n  x"),
                testing::StartsWith("refusing to write invalid JSON: parse error at line 2, column 3"));
    EXPECT_THAT(*write_agent_file(home(), "codex", ""), testing::StartsWith("refusing to write invalid JSON: "));
    EXPECT_THAT(*write_agent_file(home(), "codex", "{} {}"), testing::StartsWith("refusing to write invalid JSON: "));
    EXPECT_EQ(file_content(codex_file()), "{\"old\": true}");
    EXPECT_THAT(folder_entries(home_.path() / ".codex"), testing::ElementsAre("hooks.json"));
    EXPECT_FALSE(fs::exists(home_.path() / ".claude"));
}

TEST_F(AgentFiles, GeminiCliAndCursorKeepTheirOwnFiles) {
    // Made in the reverse of the order expected below, which shows that detection follows its own
    // fixed order and not that of creation.
    for (const char* folder : {".cursor", ".gemini", ".codex", ".claude"}) fs::create_directory(home_.path() / folder);
    EXPECT_THAT(detect_agents(home()), testing::ElementsAre("claude", "codex", "gemini", "cursor"));

    struct Case {
        const char* agent;
        const char* file;
        // What the user had before the write; the backup must hold exactly this.
        const char* users;
    };
    for (const Case& c : {Case{"gemini", ".gemini/settings.json", "{\"theme\": \"Dracula\"}\n"},
                          Case{"cursor", ".cursor/hooks.json", "{\"version\": 1, \"hooks\": {}}"}}) {
        SCOPED_TRACE(c.agent);
        const fs::path file = home_.path() / c.file;
        EXPECT_EQ(agent_paths(c.agent, home())->file, file);
        write_file(file, c.users);
        EXPECT_EQ(read_agent_file(home(), c.agent), c.users);
        EXPECT_EQ(write_agent_file(home(), c.agent, "{\"hooks\": {}}"), std::nullopt);
        EXPECT_EQ(file_content(file), "{\"hooks\": {}}");
        // The += appends to the file name without a separator and works on a temporary copy, so
        // file itself stays unchanged. For gemini this gives settings.json.ambly-backup beside
        // settings.json.
        EXPECT_EQ(file_content(fs::path(file) += ".ambly-backup"), c.users);
    }
    EXPECT_EQ(agent_paths("Gemini", home()), std::nullopt);

    fs::remove_all(home_.path() / ".cursor");
    write_file(home_.path() / ".cursor", "not a folder");
    EXPECT_THAT(detect_agents(home()), testing::ElementsAre("claude", "codex", "gemini"));
}

// The JSON is valid here, so the call gets as far as the agent's name. A missing home gives the
// same message as an unknown name, and neither leaves anything in the home folder.
TEST_F(AgentFiles, UnknownAgentOrNoHome) {
    EXPECT_EQ(write_agent_file(home(), "Claude", "{}"), "unknown agent");
    EXPECT_EQ(write_agent_file(std::nullopt, "claude", "{}"), "unknown agent");
    EXPECT_THAT(folder_entries(home_.path()), testing::IsEmpty());
}

// Only the first write makes a backup. If the second one did so again, Ambly's own output would
// take the place of the user's content. The file's mode has to survive the replacement and is
// given to the backup as well.
TEST_F(AgentFiles, BacksUpTheUsersFileExactlyOnce) {
    write_file(claude_file(), "{\"model\": \"opus\"}");
    fs::permissions(claude_file(), fs::perms(0640));

    EXPECT_EQ(write_agent_file(home(), "claude", "{\"hooks\": 1}"), std::nullopt);
    EXPECT_EQ(file_content(claude_backup()), "{\"model\": \"opus\"}");
    EXPECT_EQ(file_content(claude_file()), "{\"hooks\": 1}");
    EXPECT_EQ(file_mode(claude_file()), 0640u);
    EXPECT_EQ(file_mode(claude_backup()), 0640u);

    // The spaces around the array must come out again: the text is written as passed in, not
    // parsed and printed anew.
    EXPECT_EQ(write_agent_file(home(), "claude", "  [\"second\"]  "), std::nullopt);
    EXPECT_EQ(file_content(claude_backup()), "{\"model\": \"opus\"}");
    EXPECT_EQ(file_content(claude_file()), "  [\"second\"]  ");
    EXPECT_THAT(folder_entries(home_.path() / ".claude"),
                testing::ElementsAre("settings.json", "settings.json.ambly-backup"));
}

TEST_F(AgentFiles, NoBackupWithoutAUserFileAndAnOldBackupIsKept) {
    // Neither the file nor its folder exists yet, so the write creates both and has nothing to
    // back up. The text null is a complete JSON document and is accepted although it is no object.
    EXPECT_EQ(write_agent_file(home(), "codex", "null"), std::nullopt);
    EXPECT_EQ(file_content(codex_file()), "null");
    EXPECT_THAT(folder_entries(home_.path() / ".codex"), testing::ElementsAre("hooks.json"));

    write_file(claude_file(), "{}");
    // An existing backup is kept even though this test's writes did not make it, so the "{}" now
    // in the settings file is not saved anywhere.
    write_file(claude_backup(), "from an earlier run");
    EXPECT_EQ(write_agent_file(home(), "claude", "1"), std::nullopt);
    EXPECT_EQ(file_content(claude_backup()), "from an earlier run");
    EXPECT_EQ(file_content(claude_file()), "1");
}

// Connecting then removing leaves the agent's folder as it was: a file Ambly made goes, a user's
// file gets its own bytes back.
TEST_F(AgentFiles, RemovalLeavesTheFolderAsItWasFound) {
    TempDir data;
    // The notes about created files go to a folder outside the home, so the listings of the
    // agents' folders are not disturbed by them. The earlier tests leave this argument out.
    const std::optional<fs::path> records = data.path();
    const std::string ours = "{\n  \"hooks\": {\"Stop\": []}\n}";

    // Created by Ambly, emptied by removal: gone, and so is the note.
    fs::create_directory(home_.path() / ".codex");
    EXPECT_EQ(write_agent_file(home(), "codex", ours, records), std::nullopt);
    // Differs from the first write by one space. The removal that follows still knows the file as
    // Ambly's, so the note has to keep up with the latest write and not only with the first.
    EXPECT_EQ(write_agent_file(home(), "codex", ours + " ", records), std::nullopt);
    EXPECT_EQ(write_agent_file(home(), "codex", "{}", records), std::nullopt);
    EXPECT_THAT(folder_entries(home_.path() / ".codex"), testing::IsEmpty());
    EXPECT_THAT(folder_entries(data.path() / "agent-files-created"), testing::IsEmpty());

    // Created by Ambly but since edited by the user: only written, never removed.
    EXPECT_EQ(write_agent_file(home(), "codex", ours, records), std::nullopt);
    // One added newline is enough to make the file the user's, and from then on "{}" is written
    // out instead of the file being deleted.
    write_file(codex_file(), ours + "\n");
    EXPECT_EQ(write_agent_file(home(), "codex", "{}", records), std::nullopt);
    EXPECT_EQ(file_content(codex_file()), "{}");
    // Repeated because the content is now what Ambly itself wrote last; even so the file must not
    // be deleted the second time.
    EXPECT_EQ(write_agent_file(home(), "codex", "{}", records), std::nullopt);
    EXPECT_EQ(file_content(codex_file()), "{}");

    // The user's own file, in its own layout: the same settings again give back its exact bytes.
    const std::string users = "{\"model\":\"opus\",\n\t\"n\": 1.0}\n";
    write_file(claude_file(), users);
    fs::permissions(claude_file(), fs::perms(0640));
    EXPECT_EQ(write_agent_file(home(), "claude", R"({"model": "opus", "n": 1.0, "hooks": {}})", records), std::nullopt);
    // Holds the same settings as the user's text but with other white space. The two are matched
    // by value, not by bytes, and then the user's own bytes come back with their tab, their 1.0
    // and the final newline. The backup has done its work and goes.
    EXPECT_EQ(write_agent_file(home(), "claude", "{\n  \"model\": \"opus\",\n  \"n\": 1.0\n}", records), std::nullopt);
    EXPECT_EQ(file_content(claude_file()), users);
    EXPECT_EQ(file_mode(claude_file()), 0640u);
    EXPECT_THAT(folder_entries(home_.path() / ".claude"), testing::ElementsAre("settings.json"));

    // A user's file that is an empty object stays, and one changed since connecting keeps its backup.
    write_file(claude_file(), "{ }");
    // The space inside "{ }" tells the two outcomes apart: "{}" would mean that the new text was
    // written, "{ }" that the user's file was brought back.
    EXPECT_EQ(write_agent_file(home(), "claude", R"({"hooks": {}})", records), std::nullopt);
    EXPECT_EQ(write_agent_file(home(), "claude", "{}", records), std::nullopt);
    EXPECT_EQ(file_content(claude_file()), "{ }");
    EXPECT_EQ(write_agent_file(home(), "claude", R"({"hooks": {}})", records), std::nullopt);
    // These settings differ from the backed-up empty object, so there is nothing to restore: the
    // new text stays and so does the backup.
    EXPECT_EQ(write_agent_file(home(), "claude", R"({"theme": "dark"})", records), std::nullopt);
    EXPECT_EQ(file_content(claude_file()), R"({"theme": "dark"})");
    EXPECT_EQ(file_content(claude_backup()), "{ }");
}

// An absent file and one with only white space are no problem, since there is nothing in them to
// lose. For the others the message is the full path, a colon and the reason.
TEST_F(AgentFiles, AFileThatCannotBeUsedIsNamedWithItsLineAndColumn) {
    EXPECT_EQ(agent_file_problem(home(), "claude"), std::nullopt);  // absent
    write_file(claude_file(), " \n");
    EXPECT_EQ(agent_file_problem(home(), "claude"), std::nullopt);  // empty
    write_file(claude_file(), "{\n  \"hooks\": {}\n}");
    EXPECT_EQ(agent_file_problem(home(), "claude"), std::nullopt);

    const std::string where = claude_file().string() + ": ";
    write_file(claude_file(), "{\n  \"a\": 1,\n}");
    EXPECT_EQ(agent_file_problem(home(), "claude"),
              where +
                  "parse error at line 3, column 1: syntax error while parsing object key - "
                  "unexpected '}'; expected string literal");
    // The second line has 21 characters, ending in the bracket, so the missing rest is reported at
    // column 22.
    write_file(claude_file(), "{\n  \"hooks\": {\"Stop\": [");
    EXPECT_THAT(agent_file_problem(home(), "claude").value_or(""),
                testing::StartsWith(where + "parse error at line 2, column 22:"));
    // The encoding is named as the reason, in place of a parse error.
    write_file(claude_file(), "{\"caf\xe9\": 1}");
    EXPECT_EQ(agent_file_problem(home(), "claude"), where + "not UTF-8 text");
    EXPECT_EQ(agent_file_problem(home(), "nobody"), std::nullopt);
}

TEST_F(AgentFiles, NonUtf8FileIsBackedUpByteForByteThenReplaced) {
    write_file(claude_file(), "{\"caf\xe9\": 1}");
    // The é is now proper UTF-8, so the file can be read again after the write, while the backup
    // keeps the single old byte that read_agent_file would refuse.
    EXPECT_EQ(write_agent_file(home(), "claude", "{\"caf\u00e9\": 2}"), std::nullopt);
    EXPECT_EQ(file_content(claude_backup()), "{\"caf\xe9\": 1}");
    EXPECT_EQ(read_agent_file(home(), "claude"), "{\"caf\u00e9\": 2}");
}

TEST_F(AgentFiles, FolderThatCannotBeMadeReportsTheSystemErrorAndTheFolder) {
    write_file(home_.path() / ".claude", "a file in the way");
    const auto error = write_agent_file(home(), "claude", "{}");
    ASSERT_TRUE(error.has_value());
    // The user is told where to look, then why.
    EXPECT_THAT(*error, testing::StartsWith((home_.path() / ".claude").string() + ": "));
    // Two is the length of the colon and space, so some text of the system must follow them; its
    // wording is left open.
    EXPECT_GT(error->size(), (home_.path() / ".claude").string().size() + 2);
    EXPECT_EQ(file_content(home_.path() / ".claude"), "a file in the way");
}

// The write has to go through the link. Renaming a new file onto the link's path would turn it
// into a regular file and leave the real one with its old content. The backup lies beside the
// link, not beside its target.
TEST_F(AgentFiles, SymlinkedSettingsStayALink) {
    const fs::path real = home_.path() / "dotfiles" / "settings.json";
    write_file(real, "{\"linked\": true}");
    fs::create_directory(home_.path() / ".claude");
    fs::create_symlink(real, claude_file());
    EXPECT_EQ(write_agent_file(home(), "claude", "{\"linked\": false}"), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(claude_file()));
    EXPECT_EQ(file_content(real), "{\"linked\": false}");
    EXPECT_EQ(file_content(claude_backup()), "{\"linked\": true}");
}

TEST_F(AgentFiles, ReadOnlySettingsAreRefusedNotReplaced) {
    // Root may write anything, so the write is tried as an unprivileged user in a child process.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    write_file(claude_file(), "{\"locked\": true}");
    // Both folders are opened to everyone so that only the file's own mode can stand in the way.
    // In such folders a rename over the file would succeed, which is just what must not happen.
    fs::permissions(home_.path(), fs::perms(0777));
    fs::permissions(home_.path() / ".claude", fs::perms(0777));
    fs::permissions(claude_file(), fs::perms(0444));
    const pid_t child = ::fork();
    // The child leaves through _exit, so it runs no destructors and does not go on with the test
    // run it was copied from. Status 0 means the exact message came, 1 another result, 2 that the
    // user could not be switched.
    if (child == 0) {
        // The group goes first: after setuid the process no longer has the right to change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const auto error = write_agent_file(home(), "claude", "{}");
        ::_exit(error == claude_file().string() + ": Permission denied" ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(file_content(claude_file()), "{\"locked\": true}");
}

// Only a regular file below the size bound is read or written over; anything else is named on the
// row and nothing waits: a FIFO is not even opened for reading.
TEST_F(AgentFiles, OnlyRegularFilesBelowTheBoundAreReadAndNothingBlocks) {
    // mkfifo does not create missing folders, so they are made here.
    fs::create_directories(claude_file().parent_path());
    fs::create_directories(codex_file().parent_path());
    ASSERT_EQ(::mkfifo(claude_file().c_str(), 0600), 0);
    {
        std::ofstream big(codex_file());
        big << "{\"hooks\": {}}";
    }
    fs::resize_file(codex_file(), kMaxAgentFileBytes + 1);  // sparse, costs nothing

    // The FIFO's calls run in a child that a blocked open could not stall past its alarm; it
    // reports what it got through a pipe.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(5);
        // Joins the three results with bars into one text, in the order read, problem, write.
        // Should one of them block, SIGALRM ends the child and the parent sees a death by signal
        // instead of an exit.
        const std::string report = (read_agent_file(home(), "claude") ? std::string("content") : std::string("none")) +
                                   "|" + agent_file_problem(home(), "claude").value_or("no problem") + "|" +
                                   write_agent_file(home(), "claude", "{}").value_or("written");
        (void)!::write(out[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(out[1]);
    // The parent's write end had to be closed first. Now read returns 0 as soon as the child is
    // gone, finished or killed, so the loop cannot outlast the alarm.
    std::string report;
    char buffer[1024];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung on the FIFO and its alarm ended it";
    const std::string fifo = claude_file().string();
    EXPECT_EQ(report, "none|" + fifo + ": not a regular file|" + fifo + ": not a regular file");
    EXPECT_TRUE(fs::is_fifo(claude_file())) << "left as it was";
    EXPECT_FALSE(fs::exists(claude_backup()));

    const std::string big = codex_file().string();
    EXPECT_EQ(read_agent_file(home(), "codex"), std::nullopt);
    EXPECT_EQ(agent_file_problem(home(), "codex"), big + ": larger than 4 MiB");
    EXPECT_EQ(write_agent_file(home(), "codex", "{}"), big + ": larger than 4 MiB");
    EXPECT_EQ(fs::file_size(codex_file()), kMaxAgentFileBytes + 1) << "not replaced";

    // At the bound exactly it is read (and found to be no JSON: the zeros after the object).
    fs::resize_file(codex_file(), kMaxAgentFileBytes);
    const auto parse = agent_file_problem(home(), "codex");
    ASSERT_TRUE(parse);
    EXPECT_EQ(parse->find("larger"), std::string::npos) << *parse;
    const auto at_bound = read_agent_file(home(), "codex");
    ASSERT_TRUE(at_bound);
    EXPECT_EQ(at_bound->size(), kMaxAgentFileBytes);

    fs::remove(codex_file());
    fs::create_directory(codex_file());
    EXPECT_EQ(agent_file_problem(home(), "codex"), big + ": not a regular file");
}

// Makes every write past `bytes` fail the way a full disk does, for as long as it lives.
class FileSizeLimit {
public:
    // SIGXFSZ is ignored before the limit is set, because by default it ends the process; ignored,
    // the write fails with "File too large" instead. Both settings hold for the whole process.
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limit = old_;
        // Only the soft limit is lowered. The hard one stays, so the destructor can go back up
        // without special rights.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undone in reverse: the limit is lifted while the signal is still ignored, so no write in
    // between can end the process.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int);
};

TEST_F(AgentFiles, FailureMidWriteLeavesTheOldFileWhole) {
    const std::string original = "{\"permissions\": {\"allow\": [\"Bash(npm test)\"]}}";
    write_file(claude_file(), original);
    write_file(claude_backup(), "earlier backup");
    // Comes to 4109 bytes, far past the limit of 100. A backup is already there, so the new
    // content is the only thing that can hit the limit.
    const std::string bigger = "{\"hooks\": \"" + std::string(4096, 'h') + "\"}";
    std::optional<std::string> error;
    {
        // Ends with the block, before the checks, so that their own output is not cut short by it.
        FileSizeLimit limit(100);
        error = write_agent_file(home(), "claude", bigger);
    }
    EXPECT_EQ(error, claude_file().string() + ": File too large");
    EXPECT_EQ(file_content(claude_file()), original);
    // The listing shows that no half-written file was left beside the other two.
    EXPECT_THAT(folder_entries(home_.path() / ".claude"),
                testing::ElementsAre("settings.json", "settings.json.ambly-backup"));
}

TEST_F(AgentFiles, FailedBackupWritesNothingAndIsRetriedLater) {
    // At 504 bytes the copy for the backup passes the limit, while the new "{}" would fit. The
    // failure is therefore the backup's, and the message says so.
    const std::string original = "[\"" + std::string(500, 'x') + "\"]";
    write_file(claude_file(), original);
    std::optional<std::string> error;
    {
        FileSizeLimit limit(100);
        error = write_agent_file(home(), "claude", "{}");
    }
    EXPECT_EQ(error, "its backup " + claude_backup().string() + ": File too large");
    EXPECT_EQ(file_content(claude_file()), original);
    // The partial backup must be gone: an existing backup is kept, so a cut-off one would stay for
    // good and the retry below could not save the original.
    EXPECT_THAT(folder_entries(home_.path() / ".claude"), testing::ElementsAre("settings.json"));

    EXPECT_EQ(write_agent_file(home(), "claude", "{}"), std::nullopt);
    EXPECT_EQ(file_content(claude_backup()), original);
}

}  // namespace
}  // namespace ambly
