#include "agent_request.hpp"

#include "unicode_text.hpp"

namespace ambly {
namespace {

constexpr std::string_view kDevStartMarker = "/dev/start/";
constexpr std::size_t kSourceLimit = 16;

// A line ends at a line feed; a carriage return just before it belongs to the line ending.
std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::string_view first_line(std::string_view text) {
    return without_cr(text.substr(0, text.find('\n')));
}

// The method and the target: the first two words of the request line, split at runs of white space.
struct RequestWords {
    std::string_view method;
    std::string_view target;
};

RequestWords first_two_words(std::string_view line) {
    std::string_view words[2];
    std::size_t count = 0, pos = 0, start = std::string_view::npos;
    while (pos < line.size() && count < 2) {
        const std::size_t here = pos;
        const unsigned char byte = static_cast<unsigned char>(line[pos]);
        // Request lines are ASCII in practice; only other bytes need decoding.
        const bool space = byte < 0x80 ? is_white_space(line[pos++]) : is_white_space(next_code_point(line, pos));
        if (space && start != std::string_view::npos) {
            words[count++] = line.substr(start, here - start);
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = here;
        }
    }
    if (start != std::string_view::npos && count < 2) words[count++] = line.substr(start);
    return {words[0], words[1]};
}

// Compares over the whole length so the time taken says nothing about where a wrong token differs.
bool same_token(std::string_view given, std::string_view token) {
    if (token.empty() || given.size() != token.size()) return false;
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
        diff = diff | static_cast<unsigned char>(given[i] ^ token[i]);
    }
    return diff == 0;
}

// The raw value of the first query parameter named `name` (with its "="), if any.
std::optional<std::string_view> first_parameter(std::string_view query, std::string_view prefix) {
    std::size_t pos = 0;
    while (true) {
        const std::size_t amp = query.find('&', pos);
        const std::string_view param = query.substr(pos, amp == std::string_view::npos ? amp : amp - pos);
        if (param.size() > 1 && param.substr(0, prefix.size()) == prefix) return param.substr(prefix.size());
        if (amp == std::string_view::npos) return std::nullopt;
        pos = amp + 1;
    }
}

bool loopback_host(std::string_view rest_of_request) {
    std::size_t pos = 0;
    while (pos <= rest_of_request.size()) {
        const std::size_t lf = rest_of_request.find('\n', pos);
        const std::string_view line =
            without_cr(rest_of_request.substr(pos, lf == std::string_view::npos ? lf : lf - pos));
        if (line.starts_with("Host:") || line.starts_with("host:")) {
            const std::string_view value = trim_white_space(line.substr(5));
            const std::size_t colon = value.rfind(':');
            const std::string_view host = colon == std::string_view::npos ? value : value.substr(0, colon);
            return host == "127.0.0.1" || host == "localhost";
        }
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return false;
}

std::string source_id(std::string_view raw) {
    std::string out;
    for (const char c : raw) {
        if (out.size() == kSourceLimit) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
    }
    return out;
}

}  // namespace

std::optional<AgentReport> parse_agent_request(std::string_view request, std::string_view token) {
    const std::size_t lf = request.find('\n');
    const std::string_view request_line = first_line(request);
    if (request_line.empty()) return std::nullopt;

    const auto [method, target] = first_two_words(request_line);
    if (method != "POST" || target.empty()) return std::nullopt;

    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    const std::string_view path = target.substr(0, question);
    const std::string_view query = target.substr(question + 1);

    std::string state;
    if (path == "/agent/busy") {
        state = "busy";
    } else if (path == "/agent/idle") {
        state = "idle";
    } else if (path == "/agent/attention") {
        state = "attention";
    } else {
        return std::nullopt;
    }

    const auto k = first_parameter(query, "k=");
    if (!k || !same_token(*k, token)) return std::nullopt;

    if (lf == std::string_view::npos || !loopback_host(request.substr(lf + 1))) return std::nullopt;

    const auto src = first_parameter(query, "src=");
    return AgentReport{std::move(state), src ? source_id(*src) : std::string("agent")};
}

std::optional<std::string> parse_dev_start(std::string_view request) {
    const std::string_view line = first_line(request);
    const std::size_t at = line.find(kDevStartMarker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view after = line.substr(at + kDevStartMarker.size());
    after = after.substr(0, after.find(kDevStartMarker));
    std::size_t pos = 0, end = 0;
    while (pos < after.size()) {
        if (!is_letter_or_digit(next_code_point(after, pos))) break;
        end = pos;
    }
    return std::string(after.substr(0, end));
}

std::optional<HookEvent> hook_event(std::string_view received, std::string_view token, bool developer_mode) {
    // Hooks send plain ASCII; only other callers' bytes need the copy with replacements.
    std::string decoded;
    std::string_view request = received;
    if (!is_valid_utf8(received)) request = decoded = decode_utf8_lossy(received);
    if (auto report = parse_agent_request(request, token)) {
        return HookEvent{"agent", report->state + "|" + report->source};
    }
    if (!developer_mode) return std::nullopt;
    if (auto game = parse_dev_start(request)) return HookEvent{"dev-start", std::move(*game)};
    return std::nullopt;
}

}  // namespace ambly
