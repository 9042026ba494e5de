#include "core/agent_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ambly {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kQuery = "src=claude&tag=ambly-games&k=" + kToken;

std::string post(const std::string& target, const std::string& host_line = "Host: 127.0.0.1:47821") {
    return "POST " + target + " HTTP/1.1\r\n" + host_line + "\r\nUser-Agent: curl/7.88\r\nContent-Length: 0\r\n\r\n";
}

struct RequestCase {
    const char* name;
    std::string request;
    std::optional<AgentReport> expected;
};
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }


std::optional<AgentReport> report(const char* state, const char* source) { return AgentReport{state, source}; }

class ParseAgentRequest : public testing::TestWithParam<RequestCase> {};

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
        RequestCase{"HostLowerCaseName", post("/agent/busy?" + kQuery, "host:   localhost:1  "), report("busy", "claude")},
        RequestCase{"HostEmptyPort", post("/agent/busy?" + kQuery, "Host: 127.0.0.1:"), report("busy", "claude")},
        RequestCase{"BareLineFeeds", "POST /agent/busy?" + kQuery + " HTTP/1.1\nHost: 127.0.0.1\n\n",
                    report("busy", "claude")},
        RequestCase{"HostOnlyInBody", "POST /agent/busy?" + kQuery + " HTTP/1.1\r\nContent-Length: 15\r\n\r\nHost: localhost",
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
        RequestCase{"TokenWrongThenRight", post("/agent/busy?k=" + std::string(32, 'f') + "&k=" + kToken), std::nullopt},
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

TEST(ParseAgentRequest, EmptyTokenNeverMatches) {
    EXPECT_EQ(parse_agent_request(post("/agent/busy?k=&src=claude"), ""), std::nullopt);
    EXPECT_EQ(parse_agent_request(post("/agent/busy?src=claude"), ""), std::nullopt);
}

struct DevCase {
    const char* name;
    std::string request;
    bool developer_mode;
    std::optional<HookEvent> expected;
};
void PrintTo(const DevCase& c, std::ostream* os) { *os << c.name; }


class HookEventFor : public testing::TestWithParam<DevCase> {};

TEST_P(HookEventFor, RaisesTheRightEvent) {
    EXPECT_EQ(hook_event(GetParam().request, kToken, GetParam().developer_mode), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HookEventFor,
    testing::Values(
        DevCase{"AgentCall", post("/agent/busy?" + kQuery), false, HookEvent{"agent", "busy|claude"}},
        DevCase{"EmptySourceKeepsBar", post("/agent/idle?src=&k=" + kToken), false, HookEvent{"agent", "idle|"}},
        DevCase{"DevStartGame", "GET /dev/start/chess HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true,
                HookEvent{"dev-start", "chess"}},
        DevCase{"DevStartOff", "GET /dev/start/chess HTTP/1.1\r\n\r\n", false, std::nullopt},
        DevCase{"DevStartBlankGivesEmptyGame", "GET /dev/start/ HTTP/1.1\r\n\r\n", true, HookEvent{"dev-start", ""}},
        DevCase{"DevStartStopsAtNonLetter", "GET /dev/start/tictactoe?x=1 HTTP/1.1\r\n", true,
                HookEvent{"dev-start", "tictactoe"}},
        DevCase{"DevStartUnicodeLetters", "GET /dev/start/\u00e9checs\u0663 HTTP/1.1\r\n", true,
                HookEvent{"dev-start", "\u00e9checs\u0663"}},
        DevCase{"DevStartUpToNextMarker", "GET /dev/start/rps/dev/start/chess\r\n", true, HookEvent{"dev-start", "rps"}},
        DevCase{"DevStartWithoutLineEnd", "/dev/start/blackjack", true, HookEvent{"dev-start", "blackjack"}},
        DevCase{"DevStartOnlyInHeader", "GET / HTTP/1.1\r\nReferer: /dev/start/chess\r\n\r\n", true, std::nullopt},
        DevCase{"InvalidUtf8Replaced", "GET /dev/start/ab\xff" "cd HTTP/1.1\r\n", true, HookEvent{"dev-start", "ab"}},
        DevCase{"AgentCallWinsOverDevRoute",
                "POST /agent/busy?" + kQuery + "&x=/dev/start/chess HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true,
                HookEvent{"agent", "busy|claude"}},
        DevCase{"RejectedAgentCallNothing", post("/agent/busy?k=wrong"), true, std::nullopt}),
    [](const testing::TestParamInfo<DevCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ambly
