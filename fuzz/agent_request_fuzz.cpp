// libFuzzer target for the hook listener's request judgement: whatever bytes a local program sends,
// judging them must stay in bounds and may only ever accept a call that carries the token.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/agent_request.hpp"
#include "core/unicode_text.hpp"

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool ascii_letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > ambly::kHookRequestLimit) size = ambly::kHookRequestLimit;  // the listener never reads more
    const std::string_view received(reinterpret_cast<const char*>(data), size);

    const std::string text = ambly::decode_utf8_lossy(received);
    check(ambly::is_valid_utf8(text));
    check(ambly::trim_white_space(received).size() <= received.size());

    if (const auto report = ambly::parse_agent_request(text, kToken)) {
        check(report->state == "busy" || report->state == "idle" || report->state == "attention");
        check(report->source.size() <= 16);
        for (const char c : report->source) check(ascii_letter_or_digit(c));
        check(text.find("k=" + std::string(kToken)) != std::string::npos);
        check(text.find("POST") != std::string::npos);
        check(report->session.session.size() <= 64);
        for (const char c : report->session.session)
            check(ascii_letter_or_digit(c) || std::string_view("._:-").find(c) != std::string_view::npos);
        check(ambly::is_valid_utf8(report->session.project));
        for (const unsigned char c : report->session.project) check(c >= 0x20 && c != 0x7F);
        check(report->session.project.find_first_of("/\\") == std::string::npos);
        check(report->session.project.size() <= 64 * 4);
    }
    (void)ambly::request_complete(received);
    const ambly::HookSession any = ambly::hook_session(text);
    check(any.session.size() <= 64 && ambly::is_valid_utf8(any.project));
    check(!ambly::parse_agent_request(text, ""));

    for (const bool developer : {false, true}) {
        const auto event = ambly::hook_event(received, kToken, developer);
        if (!event) continue;
        check(event->name == "agent" || (developer && event->name == "dev-start"));
        if (event->name == "dev-start") {
            check(event->payload.is_string() && ambly::is_valid_utf8(event->payload.get<std::string>()));
            continue;
        }
        // The page reads exactly these four texts; dump() throws on text that is not UTF-8.
        check(event->payload.is_object() && event->payload.size() == 4);
        for (const char* key : {"state", "source", "session", "project"})
            check(event->payload.contains(key) && event->payload[key].is_string());
        check(!event->payload.dump().empty());
    }
    return 0;
}
