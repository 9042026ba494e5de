// The run-time relay setting: where it is read from, what is accepted, and the page it gives.
#include <gtest/gtest.h>

#include "core/relay_setting.hpp"
#include "temp_dir.hpp"

namespace ambly {
namespace {

using testing_support::TempDir;
using testing_support::write_file;
using Vars = std::map<std::string, std::string>;

TEST(RelaySettingTest, AcceptsTheFormsPeoplePasteForOneHost) {
    // The rows sit on the edges of each rule. Ports 0 and 65536 lie just outside the range taken.
    // One "/ws", with or without a closing slash, comes off, but "/wss", "/ws/ws" and "//" are
    // refused, so the suffix is matched exactly and once. One matching pair of quotes comes off,
    // with blanks trimmed on both sides of it, while a lone, mixed or doubled quote is refused.
    const std::pair<const char*, std::optional<std::string>> rows[] = {
        {"wss://relay.example.com", "wss://relay.example.com"},
        {"  WSS://Relay.Example.com/ ", "wss://relay.example.com"},
        {"ws://127.0.0.1:47822", "ws://127.0.0.1:47822"},
        {"none", ""},
        {"OFF", ""},
        // What ambly-relay prints at start, and the relay's own page address.
        {"ws://127.0.0.1:47822/ws", "ws://127.0.0.1:47822"},
        {"wss://relay.example.com/ws/", "wss://relay.example.com"},
        {"https://relay.example.com", "wss://relay.example.com"},
        {"HTTPS://relay.example.com:8443/", "wss://relay.example.com:8443"},
        {"http://127.0.0.1:47822", "ws://127.0.0.1:47822"},
        {"http://127.0.0.1:47822/ws", "ws://127.0.0.1:47822"},
        {"https://relay.example.com/join/K7M2QX", std::nullopt},
        {"wss://relay.example.com/wss", std::nullopt},
        {"wss://relay.example.com/ws/ws", std::nullopt},
        {"wss://relay.example.com//", std::nullopt},
        {"ftp://relay.example.com", std::nullopt},
        {"relay.example.com", std::nullopt},
        {"wss://relay.example.com:0", std::nullopt},
        {"wss://relay.example.com:65536", std::nullopt},
        {"wss://relay.example.com:", std::nullopt},
        {"wss://user@relay.example.com", std::nullopt},
        {"wss://relay.example.com\" connect-src *", std::nullopt},
        {"wss://relay example.com", std::nullopt},
        {"wss://", std::nullopt},
        {"wss://.example.com", std::nullopt},
        {"wss://[::1]:8080", std::nullopt},
        {"", std::nullopt},
        // Quotes, as people write values in configuration files.
        {"\"wss://relay.example.com\"", "wss://relay.example.com"},
        {" ' https://relay.example.com/ ' ", "wss://relay.example.com"},
        {"'none'", ""},
        {"\"wss://relay.example.com'", std::nullopt},
        {"\"wss://relay.example.com", std::nullopt},
        {"\"\"wss://relay.example.com\"\"", std::nullopt},
        {"\"\"", std::nullopt},
        {"\"", std::nullopt},
    };
    // Comparing optionals keeps "" and nullopt distinct, so a refused text cannot pass for "none".
    for (const auto& [text, expected] : rows) EXPECT_EQ(normalize_relay_base(text), expected) << text;
}

// clear_relay_refusal gives the reason for refusing a base, and empty text means the base is
// taken; the bool column stands for that emptiness. wss is taken for a public host too, and so is
// the empty base, which connects nowhere.
TEST(RelaySettingTest, ARelayInClearOnlyOnThisMachineOrAPrivateAddress) {
    const std::pair<const char*, bool> rows[] = {
        {"ws://127.0.0.1:47822", true},
        {"ws://127.255.3.4", true},
        {"ws://localhost:47822", true},
        {"ws://10.0.0.1", true},
        {"ws://172.16.0.1:80", true},
        {"ws://172.31.255.255", true},
        {"ws://192.168.1.20:47822", true},
        {"ws://169.254.10.1", true},
        {"wss://relay.example.org", true},
        {"wss://8.8.8.8", true},
        {"", true},
        {"ws://relay.example.org", false},
        {"ws://relay.example.org:47822", false},
        {"ws://8.8.8.8", false},
        {"ws://172.15.0.1", false},
        {"ws://172.32.0.1", false},
        {"ws://192.169.0.1", false},
        {"ws://169.253.0.1", false},
        {"ws://128.0.0.1", false},
        // Names that only look local, and forms a browser reads as another address.
        {"ws://127.0.0.1.example.org", false},
        {"ws://localhost.example.org", false},
        {"ws://foo.localhost", false},
        {"ws://10.0.0.1.nip.io", false},
        {"ws://127.1", false},
        {"ws://010.0.0.1", false},
        {"ws://0x7f.0.0.1", false},
        {"ws://10.0.0", false},
        {"ws://10.0.0.256", false},
        {"ws://2130706433", false},
    };
    for (const auto& [base, taken] : rows) EXPECT_EQ(clear_relay_refusal(base).empty(), taken) << base;
}

// The same rule is checked through the file, the variable and the save command, because each has
// its own wording: the reader must be told which place to change and what to write there.
TEST(RelaySettingTest, ARelayInClearElsewhereIsRefusedWithTheFixWhereverItIsSet) {
    TempDir dir;
    const auto file = dir.path() / "ambly.conf";
    write_file(file, "relay = \"ws://relay.example.org:8080/ws\"\n");
    const RelaySetting s = relay_setting(MapEnvironment(Vars{}), file);
    // The base is an empty string and not nullopt. nullopt would mean that nothing was chosen,
    // which leaves the build's relay in place.
    EXPECT_EQ(s.base, "") << "no relay rather than one in clear";
    EXPECT_EQ(s.refusal, file.string() +
                             ", line 1: relay \"ws://relay.example.org:8080/ws\" refused: ws:// and http:// carry "
                             "everything in clear, so they are taken only for this machine or a private address "
                             "(localhost, 127.x.x.x, 10.x.x.x, 172.16-31.x.x, 192.168.x.x, 169.254.x.x); write "
                             "\"relay = wss://relay.example.org:8080\" (or https://relay.example.org:8080) in that "
                             "line; no relay is used until then");

    // The file still holds its own refused line, so this also shows that the advice follows the
    // source that won: it speaks of the variable, not of a line in the file.
    const RelaySetting env = relay_setting(MapEnvironment(Vars{{"AMBLY_RELAY_URL", "http://relay.example.org"}}), file);
    EXPECT_EQ(env.base, "");
    EXPECT_NE(env.refusal.find("set AMBLY_RELAY_URL=wss://relay.example.org (or https://relay.example.org)"),
              std::string::npos)
        << env.refusal;

    // Bare, single-quoted and double-quoted values must all be read, and the last one also has a
    // comment after its closing quote that must not become part of the value.
    for (const char* taken : {"relay = ws://127.0.0.1:47822", "relay = 'http://192.168.1.20:47822'",
                              "relay = \"wss://relay.example.org\"  # quoted"}) {
        write_file(file, std::string(taken) + "\n");
        const RelaySetting t = relay_setting(MapEnvironment(Vars{}), file);
        EXPECT_TRUE(t.refusal.empty()) << taken << ": " << t.refusal;
        // Both halves are needed, since a set but empty base would mean that the relay is off.
        EXPECT_TRUE(t.base && !t.base->empty()) << taken;
    }

    // A separate, still empty config folder makes the last check meaningful: if ambly.conf exists
    // there afterwards, the refused save wrote it.
    TempDir home;
    CommandTable table;
    register_relay_commands(table, std::make_shared<MapEnvironment>(Vars{{"XDG_CONFIG_HOME", home.path().string()}}),
                            nullptr);
    const Reply refused = table.call("relay_save", {{"relay", "http://relay.example.org"}});
    // The error text is read next, so the test stops here if the command succeeded.
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error_text().find("use wss://relay.example.org or https://relay.example.org"), std::string::npos)
        << refused.error_text();
    EXPECT_FALSE(std::filesystem::exists(home.path() / AMBLY_APP_ID / "ambly.conf")) << "nothing written";
}

TEST(RelaySettingTest, EnvironmentWinsOverTheFileWhichWinsOverTheBuild) {
    TempDir dir;
    const auto file = dir.path() / "ambly.conf";
    // The value has to end before the blanks and the "# team relay" comment, and the unrelated key
    // above it must not stop the reading.
    write_file(file, "# my relay\nother = 1\nrelay = wss://from-file.example   # team relay\n");

    // With both places set, source has to name the variable, so that a user can see why the line
    // in the file has no effect.
    const RelaySetting both = relay_setting(MapEnvironment(Vars{{"AMBLY_RELAY_URL", "ws://127.0.0.1:9000"}}), file);
    EXPECT_EQ(both.base, "ws://127.0.0.1:9000");
    EXPECT_EQ(both.source, "AMBLY_RELAY_URL");

    // A variable holding only blanks counts as not set: the file's relay is used and nothing is
    // refused, even though normalize_relay_base refuses an empty text.
    const RelaySetting from_file = relay_setting(MapEnvironment(Vars{{"AMBLY_RELAY_URL", "  "}}), file);
    EXPECT_EQ(from_file.base, "wss://from-file.example");
    EXPECT_TRUE(from_file.refusal.empty());

    // A path with no file behind it and no path at all give the same answer, nullopt, which is not
    // a problem to report but leaves the choice to the build.
    EXPECT_EQ(relay_setting(MapEnvironment(Vars{}), dir.path() / "missing.conf").base, std::nullopt);
    EXPECT_EQ(relay_setting(MapEnvironment(Vars{}), std::nullopt).base, std::nullopt);
}

TEST(RelaySettingTest, ARefusedValueMeansNoRelayAndSaysWhy) {
    TempDir dir;
    const auto file = dir.path() / "ambly.conf";
    write_file(file, "# ours\n\nrelay = http://relay.example.com/join\n");
    const RelaySetting s = relay_setting(MapEnvironment(Vars{}), file);
    EXPECT_EQ(s.base, "");
    EXPECT_EQ(s.refusal, file.string() +
                             ", line 3: relay \"http://relay.example.com/join\" refused (a relay is "
                             "wss://host[:port] or https://host[:port], ws:// or http:// only for this machine or "
                             "a private address, or none); no relay is used until then");

    // However long, the value is shown whole, as the file has it.
    const std::string host =
        std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + ".example";
    // The host has three labels of 60 characters and is 190 long, within the DNS limits of 63 and
    // 253, so it is the port 99999 that is out of range. The search includes the closing quote and
    // "refused", so a shortened value would not match.
    write_file(file, "relay = wss://" + host + ":99999\n");
    EXPECT_NE(relay_setting(MapEnvironment(Vars{}), file).refusal.find("\"wss://" + host + ":99999\" refused"),
              std::string::npos);
    // s was read before the file was rewritten, so it still describes the first content. A refusal
    // has to appear in problems as well, because that list is what page_with_setting hands to the
    // page.
    EXPECT_EQ(s.problems, std::vector<std::string>{s.refusal});

    // The file keeps its bad port while the variable has a bad value of its own. Exactly one
    // problem is expected, since the variable has already decided the outcome.
    const RelaySetting env = relay_setting(MapEnvironment(Vars{{"AMBLY_RELAY_URL", "wss://a b"}}), file);
    EXPECT_EQ(env.base, "");
    EXPECT_TRUE(env.refusal.starts_with("AMBLY_RELAY_URL: relay \"wss://a b\" refused (")) << env.refusal;
    EXPECT_EQ(env.problems, std::vector<std::string>{env.refusal}) << "the file's relay line is not judged";
}

TEST(RelaySettingTest, UnknownKeysAndStrayLinesAreNamedWithTheirLine) {
    TempDir dir;
    const auto file = dir.path() / "ambly.conf";
    write_file(file,
               "relais = wss://typo.example\nrelay = wss://ok.example\n  # fine\nwss://bare.example\nRelay = x\n");
    const RelaySetting s = relay_setting(MapEnvironment(Vars{}), file);
    EXPECT_EQ(s.base, "wss://ok.example") << "the good line still counts";
    EXPECT_TRUE(s.refusal.empty());
    const std::string at = file.string() + ", line ";
    EXPECT_EQ(s.problems, (std::vector<std::string>{
                              at + "1: unknown setting \"relais\" ignored (Ambly reads only \"relay\")",
                              at + "4: ignored, not a \"key = value\" line (write \"relay = wss://host\")",
                              at + "5: unknown setting \"Relay\" ignored (Ambly reads only \"relay\")",
                          }));

    // A file full of junk gives a few lines, each of bounded length.
    std::string junk;
    // One thousand unknown keys of 500 characters test both limits at once: how many problems are
    // listed and how long each one may be.
    for (int i = 0; i < 1000; ++i) junk += std::string(500, 'k') + " = 1\n";
    write_file(file, junk);
    const RelaySetting many = relay_setting(MapEnvironment(Vars{}), file);
    EXPECT_EQ(many.problems.size(), 5u);
    // The path is part of each message and its length depends on the temporary folder, so the
    // bound is relative to it. The remaining 200 characters cannot hold a 500-character key, so
    // the key has to be cut, whereas a refused relay value is shown whole.
    for (const auto& p : many.problems) EXPECT_LT(p.size(), file.string().size() + 200) << p;
}

// An absolute XDG_CONFIG_HOME is used as it is. The relative "rel" is passed over in favour of
// .config under HOME, since it would otherwise depend on the folder the program was started from.
// With neither variable there is no path, and relay_setting takes that nullopt as well.
TEST(RelaySettingTest, ConfigFileLivesInTheXdgConfigFolder) {
    EXPECT_EQ(relay_config_file(MapEnvironment(Vars{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/h"}})),
              std::filesystem::path("/x/cfg") / AMBLY_APP_ID / "ambly.conf");
    EXPECT_EQ(relay_config_file(MapEnvironment(Vars{{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}})),
              std::filesystem::path("/h/.config") / AMBLY_APP_ID / "ambly.conf");
    EXPECT_EQ(relay_config_file(MapEnvironment(Vars{})), std::nullopt);
}

// The shape ui/build.mjs gives index.html.
constexpr const char* kBuiltPage =
    "<!doctype html>\n<html lang=\"en\">\n  <head>\n    <meta charset=\"utf-8\" />\n"
    "    <meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'; connect-src 'self' "
    "wss://ambly.app https://ambly.app; style-src 'self' 'unsafe-inline'; object-src 'none'\" />\n"
    "    <script type=\"module\" src=\"app.js\"></script>\n  </head>\n</html>\n";

// The chosen relay has to replace the build's in two places that must agree: the policy, which
// decides where the page may connect, and a meta tag, from which the page learns the address. The
// policy gets the ws address and its http twin, both with the port, and its other directives stay
// as they were.
TEST(RelaySettingTest, PageGetsThePolicyAndTheAddressOfTheChosenRelay) {
    const std::string page = page_with_relay(kBuiltPage, "ws://127.0.0.1:47822");
    EXPECT_NE(page.find("content=\"default-src 'self'; connect-src 'self' ws://127.0.0.1:47822 "
                        "http://127.0.0.1:47822; style-src 'self' 'unsafe-inline'; object-src 'none'\""),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("ambly.app"), std::string::npos) << "the build relay is gone from the policy";
    const auto meta = page.find("<meta name=\"ambly-relay\" content=\"ws://127.0.0.1:47822\" />");
    ASSERT_NE(meta, std::string::npos);
    EXPECT_LT(meta, page.find("<script")) << "the address is there before the script runs";

    // With no relay, connect-src shrinks to 'self', but the meta tag is still written with empty
    // content. That lets the page tell "no relay" from a missing tag, which stands for the build's
    // relay.
    const std::string none = page_with_relay(kBuiltPage, "");
    EXPECT_NE(none.find("connect-src 'self'; style-src"), std::string::npos) << none;
    EXPECT_NE(none.find("<meta name=\"ambly-relay\" content=\"\" />"), std::string::npos);

    // A wss base is paired with https, never with http, and the port goes into both entries.
    const std::string secure = page_with_relay(kBuiltPage, "wss://relay.example.com:8443");
    EXPECT_NE(secure.find("connect-src 'self' wss://relay.example.com:8443 https://relay.example.com:8443;"),
              std::string::npos);

    const std::string plain = "<html><head></head></html>";
    EXPECT_EQ(page_with_relay(plain, "wss://x.example"), plain) << "no policy tag: left alone";
}

// The problems travel as a JSON array inside an HTML attribute, so they are escaped twice, JSON
// first. A quote in a message becomes \" and then \&quot;, and <b> becomes &lt;b&gt;. The browser
// undoes the HTML layer and leaves valid JSON to parse; the other order would break that.
TEST(RelaySettingTest, ThePageIsToldTheProblemsAsText) {
    RelaySetting s;
    s.problems = {"/h/ambly.conf, line 1: unknown setting \"<b>\" ignored", "x & \"y\""};
    const std::string page = page_with_setting(kBuiltPage, s);
    const auto meta = page.find(
        "<meta name=\"ambly-settings-problems\" content=\"[&quot;/h/ambly.conf, line 1: unknown "
        "setting \\&quot;&lt;b&gt;\\&quot; ignored&quot;,&quot;x &amp; \\&quot;y\\&quot;&quot;]\" />");
    ASSERT_NE(meta, std::string::npos) << page;
    EXPECT_LT(meta, page.find("<script"));
    // base was never set on s, so the relay tag must be absent: an empty one would turn the relay
    // off.
    EXPECT_EQ(page.find("ambly-relay\""), std::string::npos) << "no relay named: the build's stays";
    EXPECT_EQ(page_with_setting(kBuiltPage, RelaySetting{}), kBuiltPage);
}

// The value is saved in canonical form, not as typed. In the third row only the first relay line
// is replaced, indentation and trailing comment included, while its CRLF ending and the second
// relay line stay. In the last row neither the commented line nor "relais" counts as the relay
// line, so a new one is appended, after a newline that the old content lacked.
TEST(RelaySettingTest, SavingTheRelayChangesItsLineAndNoOtherByte) {
    const struct {
        const char* before;  // nullptr: no file yet
        const char* text;
        const char* after;
    } rows[] = {
        {nullptr, "http://127.0.0.1:47822", "relay = ws://127.0.0.1:47822\n"},
        {"", "https://relay.example.com/", "relay = wss://relay.example.com\n"},
        {"# team\r\nother = 1\r\n  relay = wss://old.example  # ours\r\nrelay = wss://second.example\r\n",
         "wss://new.example/ws",
         "# team\r\nother = 1\r\nrelay = wss://new.example\r\nrelay = wss://second.example\r\n"},
        {"# relay = wss://commented.example\nrelais = x", "https://relay.example.com",
         "# relay = wss://commented.example\nrelais = x\nrelay = wss://relay.example.com\n"},
    };
    for (const auto& row : rows) {
        TempDir dir;
        const auto file = dir.path() / "app" / "ambly.conf";
        // Without a before text the "app" folder is missing too, so the save has to create the
        // folder as well as the file.
        if (row.before) {
            std::filesystem::create_directories(file.parent_path());
            write_file(file, row.before);
        }
        EXPECT_NO_THROW(save_relay_setting(file, row.text)) << row.text;
        // A missing file reads as nullopt, which equals no text, so a save that wrote nothing
        // fails here.
        EXPECT_EQ(testing_support::file_content(file), row.after) << row.text;
        // Nothing may be left beside the file under the ".saving" name once the save is done.
        EXPECT_FALSE(std::filesystem::exists(file.string() + ".saving"));
    }
}

TEST(RelaySettingTest, SavingSaysWhatWasRefusedOrWhyTheFileCouldNotBeWritten) {
    TempDir dir;
    const auto file = dir.path() / "ambly.conf";
    write_file(file, "relay = wss://kept.example\n");
    // "none" is a valid setting when read from the file or the variable, but saving refuses it:
    // this route takes only an actual relay address.
    for (const char* text : {"none", "ftp://relay.example.com", "https://relay.example.com/join/ABCD"}) {
        try {
            save_relay_setting(file, text);
            ADD_FAILURE() << text << " was saved";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
        }
    }
    // Checked after all three refusals, so none of them may have emptied or rewritten the file.
    EXPECT_EQ(testing_support::file_content(file), "relay = wss://kept.example\n");

    // A folder where a file is: the folder cannot be made (a cause root cannot get around).
    const auto blocked = dir.path() / "ambly.conf" / "sub" / "ambly.conf";
    try {
        save_relay_setting(blocked, "wss://relay.example.com");
        ADD_FAILURE() << "saved under a file";
    } catch (const std::runtime_error& e) {
        // The message must carry the full path, so that the user knows which file could not be
        // written.
        EXPECT_NE(std::string(e.what()).find(blocked.string()), std::string::npos) << e.what();
    }
}

TEST(RelaySettingTest, TheSaveCommandWritesTheFileAndServesTheNewSettingUnlessTheVariableWins) {
    TempDir dir;
    CommandTable table;
    // Collects every setting passed to the callback by both command tables below, so its size
    // shows whether a refused save was served.
    std::vector<RelaySetting> served;
    register_relay_commands(table, std::make_shared<MapEnvironment>(Vars{{"XDG_CONFIG_HOME", dir.path().string()}}),
                            [&](const RelaySetting& s) { served.push_back(s); });
    // The address is given as http so that the reply, the served setting and the file can each be
    // seen to hold the same canonical ws form.
    const Reply saved = table.call("relay_save", {{"relay", "http://127.0.0.1:47822"}});
    ASSERT_TRUE(saved.ok()) << saved.error_text();
    EXPECT_EQ(saved.value(), "ws://127.0.0.1:47822");
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].base, "ws://127.0.0.1:47822");
    EXPECT_EQ(testing_support::file_content(dir.path() / AMBLY_APP_ID / "ambly.conf"),
              "relay = ws://127.0.0.1:47822\n");

    EXPECT_FALSE(table.call("relay_save", {{"relay", "javascript:alert(1)"}}).ok());

    // This table uses the same config folder and the same served list as the first, but with the
    // variable set. Since the variable wins over the file, a saved relay would have no effect, so
    // the command refuses and names the variable.
    CommandTable pinned;
    register_relay_commands(pinned,
                            std::make_shared<MapEnvironment>(Vars{{"XDG_CONFIG_HOME", dir.path().string()},
                                                                  {"AMBLY_RELAY_URL", "wss://pinned.example"}}),
                            [&](const RelaySetting& s) { served.push_back(s); });
    const Reply refused = pinned.call("relay_save", {{"relay", "https://relay.example.com"}});
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.error_text().find("AMBLY_RELAY_URL"), std::string::npos);
    // Still one: neither the javascript: text nor the pinned save reached the callback.
    EXPECT_EQ(served.size(), 1u);
    EXPECT_EQ(testing_support::file_content(dir.path() / AMBLY_APP_ID / "ambly.conf"),
              "relay = ws://127.0.0.1:47822\n");
}

}  // namespace
}  // namespace ambly
