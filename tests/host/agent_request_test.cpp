/*
 * Checks how the raw text of an HTTP request from an agent's hook becomes an event for the page.
 * request_complete tells when enough bytes have arrived, parse_agent_request accepts or refuses
 * the call by its method, path, host and token, hook_session takes the session and project from
 * the JSON body, and hook_event wraps the result or, in developer mode, a request to start a game.
 * Most rules are tables of named cases run by one short test each. The cases share one token and
 * one query, and most requests are built by post, so a row shows only what differs from a call
 * that works.
 */
#include "core/agent_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ambly {
namespace {

// Stays above kQuery, which is built from it: globals of one source file are initialised from top
// to bottom.
const std::string kToken = "0123456789abcdef0123456789abcdef";
// Only the token decides whether a call gets in. Cases without the tag parameter are accepted just
// the same, and those without src get a default name.
const std::string kQuery = "src=claude&tag=ambly-games&k=" + kToken;

// The "agent" event as the page receives it: always all four members, all texts.
HookEvent agent_event(const char* state, const char* source, const char* session, const char* project) {
    // The process id is left out on purpose. JSON objects are equal only when their members are
    // the same, so a match with this event also shows that no "pid" was added.
    return HookEvent{"agent",
                     nlohmann::json{{"state", state}, {"source", source}, {"session", session}, {"project", project}}};
}

// Takes the whole header line and not just the host, so that a case can change the name's case,
// the spacing or the port. The request ends with the blank line and has no body, hence the length
// of 0.
std::string post(const std::string& target, const std::string& host_line = "Host: 127.0.0.1:47821") {
    return "POST " + target + " HTTP/1.1\r\n" + host_line + "\r\nUser-Agent: curl/7.88\r\nContent-Length: 0\r\n\r\n";
}

struct RequestCase {
    // Becomes part of the test's name, so it must be unique in its table and hold only letters,
    // digits and underscores.
    const char* name;
    std::string request;
    // Empty when the call must be refused. No reason is reported, so a refused row should break
    // one rule only, or it would not show which one was at work.
    std::optional<AgentReport> expected;
};
// GoogleTest finds this by its name and parameter type and calls it for failure messages, which
// then show the case's name instead of a dump of the struct's bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

// The session stays empty because the requests in the table below carry none in their bodies.
std::optional<AgentReport> report(const char* state, const char* source) { return AgentReport{state, source, {}}; }

class ParseAgentRequest : public testing::TestWithParam<RequestCase> {};

// Paths are compared exactly: another case, a trailing slash, a prefix such as "attent" or an
// escaped letter is refused. The first k parameter decides, so a right token after a wrong one
// does not help, while a wrong one after the right one does no harm. The token is compared as it
// stands in the query, in full length and without decoding percent signs.
TEST_P(ParseAgentRequest, DecidesAsTheHookRulesSay) {
    EXPECT_EQ(parse_agent_request(GetParam().request, kToken), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ParseAgentRequest,
    testing::Values(
        RequestCase{"BusyWithPortInHost", post("/agent/busy?" + kQuery), report("busy", "claude")},
        RequestCase{"IdleFromCodex", post("/agent/idle?src=codex&k=" + kToken), report("idle", "codex")},
        RequestCase{"AttentionFromClaude", post("/agent/attention?" + kQuery), report("attention", "claude")},
        RequestCase{"AttentionHostLocalhost", post("/agent/attention?" + kQuery, "Host: localhost:47821"),
                    report("attention", "claude")},
        RequestCase{"AttentionForeignHost", post("/agent/attention?" + kQuery, "Host: evil.example"), std::nullopt},
        RequestCase{"AttentionNoHostLine", "POST /agent/attention?" + kQuery + " HTTP/1.1\r\n\r\n", std::nullopt},
        RequestCase{"AttentionWrongToken", post("/agent/attention?src=claude&k=" + std::string(32, 'f')), std::nullopt},
        RequestCase{"AttentionNoToken", post("/agent/attention?src=claude&tag=ambly-games"), std::nullopt},
        RequestCase{"AttentionMethodGet", "GET /agent/attention?" + kQuery + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                    std::nullopt},
        RequestCase{"AttentionTrailingSlash", post("/agent/attention/?" + kQuery), std::nullopt},
        RequestCase{"AttentionCapitalised", post("/agent/Attention?" + kQuery), std::nullopt},
        RequestCase{"AttentionPrefixOnly", post("/agent/attent?" + kQuery), std::nullopt},
        RequestCase{"HostLocalhost", post("/agent/busy?" + kQuery, "Host: localhost"), report("busy", "claude")},
        RequestCase{"HostLowerCaseName", post("/agent/busy?" + kQuery, "host:   localhost:1  "),
                    report("busy", "claude")},
        RequestCase{"HostEmptyPort", post("/agent/busy?" + kQuery, "Host: 127.0.0.1:"), report("busy", "claude")},
        RequestCase{"BareLineFeeds", "POST /agent/busy?" + kQuery + " HTTP/1.1\nHost: 127.0.0.1\n\n",
                    report("busy", "claude")},
        RequestCase{"HostOnlyInBody",
                    "POST /agent/busy?" + kQuery + " HTTP/1.1\r\nContent-Length: 15\r\n\r\nHost: localhost",
                    report("busy", "claude")},
        RequestCase{"FirstHostLineDecides",
                    "POST /agent/busy?" + kQuery + " HTTP/1.1\r\nHost: evil.example\r\nHost: 127.0.0.1\r\n\r\n",
                    std::nullopt},
        RequestCase{"HostOtherLoopbackAddress", post("/agent/busy?" + kQuery, "Host: 127.0.0.2"), std::nullopt},
        RequestCase{"HostUpperCaseValue", post("/agent/busy?" + kQuery, "Host: LOCALHOST"), std::nullopt},
        RequestCase{"HostUpperCaseName", post("/agent/busy?" + kQuery, "HOST: localhost"), std::nullopt},
        RequestCase{"HostIpv6", post("/agent/busy?" + kQuery, "Host: [::1]:47821"), std::nullopt},
        RequestCase{"HostForeignWithLoopbackPort", post("/agent/busy?" + kQuery, "Host: evil.example:127.0.0.1"),
                    std::nullopt},
        RequestCase{"NoHostLine", "POST /agent/busy?" + kQuery + " HTTP/1.1\r\n\r\n", std::nullopt},
        RequestCase{"RequestLineOnly", "POST /agent/busy?" + kQuery + " HTTP/1.1", std::nullopt},
        RequestCase{"MethodGet", "GET /agent/busy?" + kQuery + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", std::nullopt},
        RequestCase{"MethodLowerCase", "post /agent/busy?" + kQuery + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                    std::nullopt},
        RequestCase{"NoTarget", "POST\r\nHost: 127.0.0.1\r\n\r\n", std::nullopt},
        RequestCase{"EmptyRequest", "", std::nullopt},
        RequestCase{"UnicodeSpaceSplitsWords", "POST\u3000/agent/busy?" + kQuery + "\r\nHost: 127.0.0.1\r\n",
                    report("busy", "claude")},
        RequestCase{"PathTrailingSlash", post("/agent/busy/?" + kQuery), std::nullopt},
        RequestCase{"PathCapitalA", post("/Agent/busy?" + kQuery), std::nullopt},
        RequestCase{"PathPercentEncoded", post("/agent/%62usy?" + kQuery), std::nullopt},
        RequestCase{"PathOtherState", post("/agent/done?" + kQuery), std::nullopt},
        RequestCase{"NoQuery", post("/agent/busy"), std::nullopt},
        RequestCase{"NoToken", post("/agent/busy?src=claude&tag=ambly-games"), std::nullopt},
        RequestCase{"TokenWrongThenRight", post("/agent/busy?k=" + std::string(32, 'f') + "&k=" + kToken),
                    std::nullopt},
        RequestCase{"TokenRightThenWrong", post("/agent/busy?k=" + kToken + "&k=wrong"), report("busy", "agent")},
        RequestCase{"TokenOneLonger", post("/agent/busy?k=" + kToken + "0"), std::nullopt},
        RequestCase{"TokenOneShorter", post("/agent/busy?k=" + kToken.substr(1)), std::nullopt},
        RequestCase{"TokenLastCharDiffers", post("/agent/busy?k=" + kToken.substr(0, 31) + "e"), std::nullopt},
        RequestCase{"TokenEmptyValue", post("/agent/busy?k=&src=claude"), std::nullopt},
        RequestCase{"TokenPercentEncodedNotDecoded", post("/agent/busy?k=%30123456789abcdef0123456789abcdef"),
                    std::nullopt},
        RequestCase{"ParameterNamedLikeToken", post("/agent/busy?kk=" + kToken), std::nullopt},
        RequestCase{"SourceWithHyphen", post("/agent/busy?src=claude-code&k=" + kToken), report("busy", "claudecode")},
        RequestCase{"SourceCutTo16", post("/agent/idle?src=abcdefghijklmnopqrst&k=" + kToken),
                    report("idle", "abcdefghijklmnop")},
        RequestCase{"SourceNonAsciiDropped", post("/agent/idle?src=c\u00e9x1&k=" + kToken), report("idle", "cx1")},
        RequestCase{"SourceMissing", post("/agent/busy?tag=ambly-games&k=" + kToken), report("busy", "agent")},
        RequestCase{"SourceEmpty", post("/agent/busy?src=&k=" + kToken), report("busy", "")},
        RequestCase{"SourcePunctuationOnly", post("/agent/busy?src=--!&k=" + kToken), report("busy", "")},
        RequestCase{"FirstSourceCounts", post("/agent/busy?src=codex&src=claude&k=" + kToken), report("busy", "codex")},
        RequestCase{"ParametersInAnyOrder", post("/agent/busy?k=" + kToken + "&&x&tag=ambly-games&src=codex"),
                    report("busy", "codex")}),
    [](const testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

// A named text and what a function should make of it.
template <typename Expected>
struct TextCase {
    const char* name;
    std::string text;
    Expected expected;
};
// A template of its own, so that every kind of TextCase prints as its name whatever type it
// expects.
template <typename Expected>
void PrintTo(const TextCase<Expected>& c, std::ostream* os) {
    *os << c.name;
}
// Works for the tables of both TextCase types, since a generic lambda takes either parameter type.
const auto case_name = [](const auto& info) { return std::string(info.param.name); };

using SessionCase = TextCase<HookSession>;
class HookSessionOf : public testing::TestWithParam<SessionCase> {};

// Of the folder only the last path component may leave this function, so the rest of the user's
// path is not passed on. Both kinds of slash separate components and a trailing one is skipped:
// "C:\Users\ann\src\web-shop\" gives "web-shop", while "/" gives an empty name.
TEST_P(HookSessionOf, KeepsOnlyTheSessionAndTheFoldersLastComponent) {
    EXPECT_EQ(hook_session(GetParam().text), GetParam().expected);
}

// Adjacent literals are joined without line breaks, so this is one JSON object on one line. The
// escaped quotes and the braces in the prompt are there to mislead a reader that only looks for
// the next quote or brace.
const std::string kClaudeBody =
    R"({"session_id":"3f2a9c1e-7b4d-4e2a-9f1c-0a1b2c3d4e5f","transcript_path":"/home/ann/.claude/projects/)"
    R"(-home-ann-src-ambly-server/3f2a9c1e.jsonl","cwd":"/home/ann/src/ambly-server","permission_mode":"default",)"
    R"("hook_event_name":"UserPromptSubmit","prompt":"Fix the \"flaky\" test in {src}/relay"})";

// Bodies may arrive cut off, so members read before the cut count and the unfinished one does not:
// 30 characters hold the 15 up to the opening quote and only 15 of the session's 36, which gives
// nothing. session_id goes before conversation_id and cwd before the first workspace root, in
// whatever order they come. Nested members and values that are not strings are passed over. A
// session keeps ASCII letters, digits and : _ . - while a project loses only control characters;
// each is cut to 64.
INSTANTIATE_TEST_SUITE_P(
    Bodies, HookSessionOf,
    testing::Values(
        SessionCase{"ClaudeCode", kClaudeBody, {"3f2a9c1e-7b4d-4e2a-9f1c-0a1b2c3d4e5f", "ambly-server"}},
        SessionCase{"GeminiCli",
                    R"({"session_id":"g-17","transcript_path":"/tmp/t.json","cwd":"/srv/web shop",)"
                    R"("hook_event_name":"AfterAgent","timestamp":"2026-12-15T21:00:00Z","prompt":"x",)"
                    R"("prompt_response":"done","stop_hook_active":false})",
                    {"g-17", "web shop"}},
        SessionCase{"CursorConversationAndFirstRoot",
                    R"({"conversation_id":"c0ffee-1","generation_id":"g1","model":"gpt-5","hook_event_name":)"
                    R"("beforeSubmitPrompt","cursor_version":"1.7.2","workspace_roots":["/home/ann/shop","/x/y"],)"
                    R"("user_email":"ann@example.com","prompt":"hi","attachments":[]})",
                    {"c0ffee-1", "shop"}},
        SessionCase{"SessionIdBeforeConversationId", R"({"conversation_id":"c","session_id":"s"})", {"s", ""}},
        SessionCase{"CwdBeforeWorkspaceRoots",
                    R"({"workspace_roots":["/a/root"],"cwd":"/a/cwd","session_id":"s"})",
                    {"s", "cwd"}},
        SessionCase{"WindowsFolderTrailingSeparator",
                    R"({"session_id":"s","cwd":"C:\\Users\\ann\\src\\web-shop\\"})",
                    {"s", "web-shop"}},
        SessionCase{"RootFolderHasNoName", R"({"session_id":"s","cwd":"/"})", {"s", ""}},
        SessionCase{"NestedMembersDoNotCount",
                    R"({"tool_input":{"cwd":"/tmp/elsewhere","session_id":"nested"},"tool_name":"Bash",)"
                    R"("nums":[1,{"a":[2,"]"]}],"session_id":"top","cwd":"/home/ann/real"})",
                    {"top", "real"}},
        SessionCase{"FirstOfRepeatedMemberCounts", R"({"session_id":"one","session_id":"two"})", {"one", ""}},
        SessionCase{"CutInsideTheFolder",
                    kClaudeBody.substr(0, kClaudeBody.find("ambly-server") + 5),
                    {"3f2a9c1e-7b4d-4e2a-9f1c-0a1b2c3d4e5f", ""}},
        SessionCase{"CutInsideTheSession", kClaudeBody.substr(0, 30), {}},
        SessionCase{"CutAfterALiteral", R"({"stop_hook_active":false)", {}},
        SessionCase{"EscapesDecoded",
                    R"({"session_id":"s","cwd":"/p/\u00e9t\u00e9 \ud83d\ude80"})",
                    {"s", "\u00e9t\u00e9 \U0001F680"}},
        SessionCase{"EscapedSlashSeparates", R"({"session_id":"s","cwd":"\/home\/ann\/x"})", {"s", "x"}},
        SessionCase{"ControlCharactersDropped",
                    R"({"session_id":"s","cwd":"/p/caf\u00e9\t\u0085x|y\u007f"})",
                    {"s", "caf\u00e9x|y"}},
        SessionCase{"LoneSurrogateReplaced", R"({"session_id":"s","cwd":"/p/a\ud800b"})", {"s", "a\ufffdb"}},
        SessionCase{"SessionIdCharactersFiltered", R"({"session_id":"ab|c d\n\u00e9:x_y.z-1"})", {"abcd:x_y.z-1", ""}},
        SessionCase{"SessionIdCut", R"({"session_id":")" + std::string(100, 'a') + R"("})", {std::string(64, 'a'), ""}},
        SessionCase{"ProjectCut",
                    R"({"session_id":"s","cwd":"/)" + std::string(80, 'p') + R"("})",
                    {"s", std::string(64, 'p')}},
        SessionCase{"NonStringValuesIgnored", R"({"session_id":42,"cwd":["/a"],"conversation_id":"c"})", {"c", ""}},
        SessionCase{"NotAnObject", R"(["session_id","s"])", {}}, SessionCase{"Empty", "", {}},
        SessionCase{"BadEscapeStops", R"({"session_id":"s","cwd":"/a\qb"})", {"s", ""}}),
    case_name);

TEST(ParseAgentRequest, ReadsTheSessionFromTheBody) {
    // Stops right before the number, which each call adds along with the rest of the request. One
    // call below announces 0 bytes and still has its session read, so the parsing does not hold
    // the body to its announced length.
    const std::string head = "POST /agent/busy?" + kQuery + " HTTP/1.1\r\nHost: 127.0.0.1:47821\r\nContent-Length: ";
    const std::string request = head + std::to_string(kClaudeBody.size()) + "\r\n\r\n" + kClaudeBody;
    // The same request is put through both functions, so the report and the event made from it are
    // held to the same session and project.
    EXPECT_EQ(parse_agent_request(request, kToken),
              (AgentReport{"busy", "claude", {"3f2a9c1e-7b4d-4e2a-9f1c-0a1b2c3d4e5f", "ambly-server"}}));
    EXPECT_EQ(hook_event(request, kToken, false),
              (agent_event("busy", "claude", "3f2a9c1e-7b4d-4e2a-9f1c-0a1b2c3d4e5f", "ambly-server")));
    // A body without a session (a hook run by hand) names none, as older hooks' calls do.
    EXPECT_EQ(hook_event(head + "2\r\n\r\n{}", kToken, false), (agent_event("busy", "claude", "", "")));
    // The folder alone would give the project "x", but without a session to go with it the event
    // names neither.
    EXPECT_EQ(hook_event(head + "22\r\n\r\n{\"cwd\":\"/home/ann/x\"}", kToken, false),
              (agent_event("busy", "claude", "", "")));
    // The session id loses what it may not hold; the folder keeps its bar.
    EXPECT_EQ(hook_event(head + "0\r\n\r\n{\"session_id\":\"s|1\",\"cwd\":\"/a/b|c\"}", kToken, false),
              (agent_event("busy", "claude", "s1", "b|c")));
    // The body is read only after the headers: a session-like text in a header is no session.
    EXPECT_EQ(hook_event(head + "0\r\nX-Body: {\"session_id\":\"h\"}\r\n\r\n", kToken, false),
              (agent_event("busy", "claude", "", "")));
}

using CompleteCase = TextCase<bool>;
// Carries only the parameter; nothing has to be set up, since the function looks at nothing but
// the text received so far.
class RequestComplete : public testing::TestWithParam<CompleteCase> {};

// True means that reading can stop and the text can be parsed. A wrong true would cut off the
// body, and a wrong false would keep a caller waiting for bytes that do not come.
TEST_P(RequestComplete, WaitsForHeadersAndTheAnnouncedBody) {
    EXPECT_EQ(request_complete(GetParam().text), GetParam().expected);
}

// Without a usable length the request is complete at the blank line, which is how hooks without a
// body get through; "5x" counts as no length. With a length of 5, "abcd" has to wait and "abcde"
// is complete. A number too large for any integer type must not wrap round to a small one, so that
// request stays incomplete. The header's name may be in any case, and bare line feeds end lines
// too. The same words after the blank line are body and announce nothing.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestComplete,
    testing::Values(CompleteCase{"OldHookWithoutBody", post("/agent/busy?" + kQuery), true},
                    CompleteCase{"NoLengthHeader", "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
                    CompleteCase{"HeadersNotEnded", "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n", false},
                    CompleteCase{"RequestLineOnly", "POST /x HTTP/1.1", false},
                    CompleteCase{"BodyWhole", "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", true},
                    CompleteCase{"BodyShort", "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcd", false},
                    CompleteCase{"LengthNameAnyCase", "POST /x HTTP/1.1\r\ncontent-length:3\r\n\r\nab", false},
                    CompleteCase{"BareLineFeeds", "POST /x HTTP/1.1\nContent-Length: 2\n\nab", true},
                    CompleteCase{"LengthNotANumber", "POST /x HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", true},
                    CompleteCase{"LengthBeyondAnyBuffer",
                                 "POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\nab", false},
                    CompleteCase{"LengthOnlyInBodyIgnored", "POST /x HTTP/1.1\r\n\r\nContent-Length: 9\r\n", true}),
    case_name);

TEST(ParseAgentRequest, WaitingStateAndTheAgentsProcessId) {
    // Adds the pid to a call that is valid in every other way, so what changes in the event comes
    // from the pid alone.
    const auto with_pid = [&](const std::string& pid) {
        return hook_event(post("/agent/busy?" + kQuery + "&pid=" + pid), kToken, false);
    };
    EXPECT_EQ(parse_agent_request(post("/agent/waiting?" + kQuery), kToken)->state, "waiting");
    // The id arrives as text and must be a JSON number in the payload.
    EXPECT_EQ(with_pid("4242")->payload["pid"], 4242);
    // The largest value of a signed 32-bit integer is still accepted; one more is in the list of
    // refused ids below.
    EXPECT_EQ(with_pid("2147483647")->payload["pid"], 2147483647);
    // Anything but a process id a system could give is no process id; the call itself still counts.
    for (const std::string bad : {"0", "-1", "2147483648", "99999999999", "12a", "", "+5", "0x10"}) {
        const auto event = with_pid(bad);
        // Stops the test when there is no event, because the next line looks inside it.
        ASSERT_TRUE(event.has_value()) << bad;
        // The member has to be missing altogether, not set to null or 0, so the page can tell by
        // its presence whether an id was given.
        EXPECT_FALSE(event->payload.contains("pid")) << bad;
    }
    // Without the token, a process id gets nothing through.
    EXPECT_EQ(hook_event(post("/agent/busy?src=claude&k=wrong&pid=42"), kToken, false), std::nullopt);
}

// With no token configured, an empty k would equal it and a plain comparison would let the call
// in. An empty token therefore refuses everything, with the parameter or without it.
TEST(ParseAgentRequest, EmptyTokenNeverMatches) {
    EXPECT_EQ(parse_agent_request(post("/agent/busy?k=&src=claude"), ""), std::nullopt);
    EXPECT_EQ(parse_agent_request(post("/agent/busy?src=claude"), ""), std::nullopt);
}

// Like RequestCase, but it expects the finished event, or an empty optional when the request
// raises none.
struct DevCase {
    const char* name;
    std::string request;
    // Passed straight to hook_event. The game route exists only when this is true; agent calls are
    // accepted either way.
    bool developer_mode;
    std::optional<HookEvent> expected;
};
void PrintTo(const DevCase& c, std::ostream* os) { *os << c.name; }

class HookEventFor : public testing::TestWithParam<DevCase> {};

// Compares the event's name and its payload together, so a game name of the wrong text fails just
// as the wrong kind of event does.
TEST_P(HookEventFor, RaisesTheRightEvent) {
    EXPECT_EQ(hook_event(GetParam().request, kToken, GetParam().developer_mode), GetParam().expected);
}

// The game is read from the request's first line only, so the same path in a Referer header raises
// nothing. Its name runs up to the first character that is no letter or digit, in the Unicode
// sense: "tictactoe?x=1" gives "tictactoe", and the Arabic digit after "échecs" is kept. A bad
// byte becomes a replacement character, which ends the name, so "ab" is left. An empty name still
// raises the event. Agent calls are tried first: a valid one wins over the game path in its query,
// and a refused one raises nothing.
INSTANTIATE_TEST_SUITE_P(
    Requests, HookEventFor,
    testing::Values(
        DevCase{"AgentCall", post("/agent/busy?" + kQuery), false, agent_event("busy", "claude", "", "")},
        DevCase{"EmptySourceStaysEmpty", post("/agent/idle?src=&k=" + kToken), false, agent_event("idle", "", "", "")},
        DevCase{"DevStartGame", "GET /dev/start/chess HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true,
                HookEvent{"dev-start", "chess"}},
        DevCase{"DevStartOff", "GET /dev/start/chess HTTP/1.1\r\n\r\n", false, std::nullopt},
        DevCase{"DevStartBlankGivesEmptyGame", "GET /dev/start/ HTTP/1.1\r\n\r\n", true, HookEvent{"dev-start", ""}},
        DevCase{"DevStartStopsAtNonLetter", "GET /dev/start/tictactoe?x=1 HTTP/1.1\r\n", true,
                HookEvent{"dev-start", "tictactoe"}},
        DevCase{"DevStartUnicodeLetters", "GET /dev/start/\u00e9checs\u0663 HTTP/1.1\r\n", true,
                HookEvent{"dev-start", "\u00e9checs\u0663"}},
        DevCase{"DevStartUpToNextMarker", "GET /dev/start/rps/dev/start/chess\r\n", true,
                HookEvent{"dev-start", "rps"}},
        DevCase{"DevStartWithoutLineEnd", "/dev/start/blackjack", true, HookEvent{"dev-start", "blackjack"}},
        DevCase{"DevStartOnlyInHeader", "GET / HTTP/1.1\r\nReferer: /dev/start/chess\r\n\r\n", true, std::nullopt},
        DevCase{"InvalidUtf8Replaced",
                "GET /dev/start/ab\xff"
                "cd HTTP/1.1\r\n",
                true, HookEvent{"dev-start", "ab"}},
        DevCase{"AgentCallWinsOverDevRoute",
                "POST /agent/busy?" + kQuery + "&x=/dev/start/chess HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true,
                agent_event("busy", "claude", "", "")},
        DevCase{"RejectedAgentCallNothing", post("/agent/busy?k=wrong"), true, std::nullopt}),
    [](const testing::TestParamInfo<DevCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ambly
