#include <gtest/gtest.h>

#include <sstream>

#include "core/command_line.hpp"
#include "core/version.hpp"

namespace ambly {
namespace {

struct Said {
    CommandLineOutcome outcome;
    std::string out, err;
};

const InstallDocs kPackaged{"/usr/share/doc/ambly/README.md", true};
const std::string kAmblyUsage = ambly_usage(kPackaged);

Said read(std::vector<std::string> args) {
    args.insert(args.begin(), "ambly");
    std::ostringstream out, err;
    Said said;
    said.outcome = read_command_line(args, out, err, kPackaged);
    said.out = out.str();
    said.err = err.str();
    return said;
}

TEST(CommandLine, HelpAndVersionPrintOnStandardOutputAndEndWithZero) {
    for (const char* flag : {"--help", "-h"}) {
        const Said s = read({flag});
        EXPECT_EQ(s.outcome.exit_status, 0) << flag;
        EXPECT_EQ(s.out, kAmblyUsage) << flag;
        EXPECT_EQ(s.err, "") << flag;
    }
    const Said v = read({"--version"});
    EXPECT_EQ(v.outcome.exit_status, 0);
    EXPECT_EQ(v.out, std::string("Ambly ") + product_version() + "\n");
    // The usage names every option it takes, and where the relay is set.
    for (const char* word : {"--autostart on|off", "--quit", "--menu", "--help", "--version", "ambly://join/CODE",
                             "ambly.conf", "AMBLY_RELAY_URL"})
        EXPECT_NE(kAmblyUsage.find(word), std::string_view::npos) << word;
}

TEST(CommandLine, HelpNamesTheGuideThisCopyHas) {
    EXPECT_TRUE(kAmblyUsage.ends_with("See ambly(1) and /usr/share/doc/ambly/README.md.\n")) << kAmblyUsage;
    const std::string build = ambly_usage(InstallDocs{"/home/jane/src/ambly/README.md", false});
    EXPECT_TRUE(build.ends_with("See /home/jane/src/ambly/README.md.\n")) << build;
    EXPECT_EQ(build.find("ambly(1)"), std::string::npos) << "no manual page in a build tree";
}

TEST(CommandLine, RootIsRefusedWithWhyAndWhatToDo) {
    const std::string said = root_refusal(0, MapEnvironment(std::map<std::string, std::string>{}));
    for (const char* part : {"not starting as root", "sandbox", "Run ambly as your own user"})
        EXPECT_NE(said.find(part), std::string::npos) << part << "\n" << said;
    EXPECT_EQ(root_refusal(1000, MapEnvironment(std::map<std::string, std::string>{})), "");
    EXPECT_EQ(root_refusal(0, MapEnvironment(std::map<std::string, std::string>{{"QTWEBENGINE_DISABLE_SANDBOX", "1"}})),
              "")
        << "told to run without the sandbox: the start goes on";
}

TEST(CommandLine, UnknownOptionsShowTheUsageOnStandardErrorAndEndWithTwo) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--bogus"},
                                                                  {"-x"},
                                                                  {"--helpme"},
                                                                  {"ambly://join/ABCD", "--verbose"},
                                                                  {"--quit", "now"},
                                                                  {"--menu", "ambly://join/ABCD"},
                                                                  {"--version=1"}}) {
        const Said s = read(args);
        EXPECT_EQ(s.outcome.exit_status, 2) << args.front();
        EXPECT_EQ(s.out, "") << args.front();
        EXPECT_TRUE(s.err.starts_with("ambly: ")) << s.err;
        EXPECT_NE(s.err.find(kAmblyUsage), std::string::npos) << args.front();
    }
    EXPECT_NE(read({"--bogus"}).err.find("unknown option --bogus"), std::string::npos);
}

TEST(CommandLine, StartsGoOnWithALinkNothingOrTheirOwnActions) {
    struct Row {
        std::vector<std::string> args;
        StartKind start;
    };
    for (const Row& row : std::vector<Row>{{{}, StartKind::app},
                                           {{"ambly://join/ABCD"}, StartKind::app},
                                           {{"-"}, StartKind::app},
                                           {{"a", "b"}, StartKind::app},
                                           {{"--autostart", "off"}, StartKind::app},
                                           {{"--autostart=bogus"}, StartKind::app},
                                           {{"--quit"}, StartKind::quit},
                                           {{"--menu"}, StartKind::menu}}) {
        const Said s = read(row.args);
        EXPECT_EQ(s.outcome.exit_status, std::nullopt) << s.err;
        EXPECT_EQ(s.outcome.start, row.start);
        EXPECT_EQ(s.out + s.err, "");
    }
}

}  // namespace
}  // namespace ambly
