#include "core/code_pages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace ambly {
namespace {

// Resident kB of a process's executable mappings of shared libraries.
long library_code_kb(pid_t pid) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    bool code = false;
    long kb = 0;
    while (std::getline(smaps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode, path;
        if (line.find('-') < line.find(' ') && (fields >> range >> perms >> offset >> dev >> inode)) {
            fields >> path;
            code = perms == "r-xp" && path.find(".so") != std::string::npos;
            continue;
        }
        long rss = 0;
        if (code && std::sscanf(line.c_str(), "Rss: %ld kB", &rss) == 1) kb += rss;
    }
    return kb;
}

bool alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

void end(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(CodePages, AProcessThatNotedItsCodeDropsItOnTheSignalAndLivesOn) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // What the engine program does first; then run a little library code and wait.
        const int noted = code_pages::release_on_signal();
        std::ostringstream text;
        text << noted << ' ' << std::string(1000, 'x').find('y');
        const char mark = noted > 0 ? 'y' : 'n';
        (void)!::write(ready[1], &mark, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char mark = 0;
    ASSERT_EQ(::read(ready[0], &mark, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(mark, 'y') << "no code segment noted";

    const long before = library_code_kb(child);
    EXPECT_GT(before, 200);
    // Sent the way the host sends it: to descendants that run the same program as the engine's.
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(code_pages::release_all(self), 1);
    long after = before;
    for (int i = 0; i < 100 && after > before / 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        after = library_code_kb(child);
    }
    EXPECT_LE(after, before / 4) << "before " << before << " kB";
    EXPECT_TRUE(alive(child)) << "the signal ended the process";
    end(child);
}

TEST(CodePages, OnlyDescendantsRunningTheProgramAreFound) {
    // A child running sleep, a child running something else, and a sleep that is no longer ours
    // (its parent exited, so it was handed to another process).
    const pid_t sleeper = ::fork();
    ASSERT_GE(sleeper, 0);
    if (sleeper == 0) {
        ::execl("/bin/sleep", "sleep", "30", nullptr);
        ::_exit(127);
    }
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::execl("/bin/sh", "sh", "-c", "sleep 30; :", nullptr);
        ::_exit(127);
    }
    int orphan_pipe[2];
    ASSERT_EQ(::pipe(orphan_pipe), 0);
    const pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        const pid_t orphan = ::fork();
        if (orphan == 0) {
            ::execl("/bin/sleep", "sleep", "30", nullptr);
            ::_exit(127);
        }
        (void)!::write(orphan_pipe[1], &orphan, sizeof orphan);
        ::_exit(0);
    }
    ::close(orphan_pipe[1]);
    pid_t orphan = 0;
    ASSERT_EQ(::read(orphan_pipe[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
    ::close(orphan_pipe[0]);
    ::waitpid(middle, nullptr, 0);

    // The sh child runs its sleep as a grandchild: wait until every exec is done.
    std::vector<int> found;
    for (int i = 0; i < 100; ++i) {
        found = code_pages::descendants_running("/bin/sleep");
        if (found.size() >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_THAT(found, testing::Contains(sleeper));
    EXPECT_THAT(found, testing::Not(testing::Contains(orphan)));
    EXPECT_THAT(found, testing::Not(testing::Contains(other))) << "sh is not sleep";
    EXPECT_EQ(found.size(), 2u) << "the sleeper and the sh's sleep";
    EXPECT_THAT(code_pages::descendants_running("/no/such/program"), testing::IsEmpty());

    for (const int pid : found)
        if (pid != sleeper) ::kill(pid, SIGKILL);
    end(sleeper);
    end(other);
    ::kill(orphan, SIGKILL);
}

}  // namespace
}  // namespace ambly
