/*
 * Turns the raw bytes of one HTTP call into an event, or into nothing when the call is not
 * acceptable. Bytes that are not valid UTF-8 are first replaced by a lossy copy; then the request
 * line, the token, the Host header and the JSON body are checked and read in that order. A request
 * that fails as an agent call can still match the developer route when developer mode is on. A
 * separate check tells a caller that is still receiving whether the headers and the announced body
 * have arrived. Apart from two field lists built once, nothing is kept between calls, and most
 * helpers return views into the request text, which must outlive them.
 */
#include "agent_request.hpp"

#include <algorithm>
#include <vector>

#include "agents.hpp"
#include "unicode_text.hpp"

namespace ambly {
namespace {

constexpr std::string_view kDevStartMarker = "/dev/start/";
constexpr std::size_t kSourceLimit = 16;
constexpr std::size_t kSessionLimit = 64;
constexpr std::size_t kProjectLimit = 64;  // characters

// A line ends at a line feed; a carriage return just before it belongs to the line ending.
std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Without a line feed, find gives npos and substr then takes the whole text, so a request cut off
// within its first line still yields what arrived.
std::string_view first_line(std::string_view text) { return without_cr(text.substr(0, text.find('\n'))); }

// The method and the target: the first two words of the request line, split at runs of white space.
struct RequestWords {
    std::string_view method;
    std::string_view target;
};

// A word opens at the first byte that is not white space and closes at the next white space, so
// leading and repeated spaces make no empty words. "POST  /agent/busy?k=1 HTTP/1.1" gives "POST"
// and "/agent/busy?k=1"; a missing word stays an empty view.
RequestWords first_two_words(std::string_view line) {
    std::string_view words[2];
    std::size_t count = 0, pos = 0, start = std::string_view::npos;
    while (pos < line.size() && count < 2) {
        // Kept because reading the character moves pos past it; a word has to end before its
        // separator, which may be several bytes long.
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
    // A word that runs to the end of the line meets no white space to close it, so it is closed
    // here.
    if (start != std::string_view::npos && count < 2) words[count++] = line.substr(start);
    return {words[0], words[1]};
}

// Compares over the whole length so the time taken says nothing about where a wrong token differs.
bool same_token(std::string_view given, std::string_view token) {
    // An empty token matches nothing, so a call can't pass by sending an empty "k=". Only a
    // difference in length ends the comparison early.
    if (token.empty() || given.size() != token.size()) return false;
    // Each differing bit is gathered here and stays set; volatile makes every step's read and
    // write really happen, so the loop can't be shortened to stop at the first mismatch.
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
        // The prefix carries its "=", so "k=" does not match "key=1". A parameter that is present
        // but empty gives an empty view rather than nothing, and the value is returned as sent,
        // without percent-decoding.
        if (param.size() > 1 && param.substr(0, prefix.size()) == prefix) return param.substr(prefix.size());
        if (amp == std::string_view::npos) return std::nullopt;
        pos = amp + 1;
    }
}

// The agent's process id the hook program adds (pid=): plain decimal digits, 1 to 2^31-1, else none.
std::optional<std::int64_t> process_id(std::string_view query) {
    const auto raw = first_parameter(query, "pid=");
    // 2147483647 has ten digits, so longer texts can't be in range unless padded with zeros, which
    // are refused too. Ten digits also keep the sum below far within 64 bits.
    if (!raw || raw->size() > 10) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : *raw) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // This also turns away an empty "pid=", which leaves the value at 0.
    if (value < 1 || value > 0x7FFFFFFF) return std::nullopt;
    return value;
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
        // The limit counts characters kept, not characters read: "my-agent 2" becomes "myagent2",
        // and dropped characters use up none of the 16.
        if (out.size() == kSourceLimit) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
    }
    return out;
}

// Where the headers end: the offset just past the first empty line, or nothing before one arrives.
std::optional<std::size_t> body_start(std::string_view text) {
    // From each line feed, looks whether the next line is empty, ended by either "\n" or "\r\n".
    // In "A\r\n\r\nB" the first line feed is at 2, the empty line takes 3 and 4, and the result is
    // 5. The result equals the text's size when the body is empty.
    std::size_t pos = text.find('\n');
    while (pos != std::string_view::npos) {
        const std::size_t next = pos + 1;
        if (next < text.size() && text[next] == '\n') return next + 1;
        if (next + 1 < text.size() && text[next] == '\r' && text[next + 1] == '\n') return next + 2;
        pos = text.find('\n', next);
    }
    return std::nullopt;
}

// Folds only A to Z, independent of the locale, which is enough for a header name.
bool same_name_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Expects a code point up to 0x10FFFF that is not a surrogate, as it does not check. U+00E9
// becomes 0xC3 0xA9: the top bits, 3, go into the lead byte and the low six, 0x29, into the
// second.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// A forgiving reader of the one JSON object a hook's body holds. The body may be cut off anywhere
// (the listener reads only its start), so every step reports whether what it needed arrived whole;
// nested values are skipped by counting brackets, without recursion.
class BodyReader {
public:
    // Keeps only a view, so the text must live as long as the reader.
    explicit BodyReader(std::string_view text) : text_(text) {}

    // White space is passed over even when the character is not there, but the character found
    // instead stays unread, so another one can be tried next.
    bool take(char c) {
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // At the end of the text this gives '\0', which equals none of the characters the callers look
    // for, so they need no separate end check.
    char peek() {
        skip_space();
        return pos_ < text_.size() ? text_[pos_] : '\0';
    }

    // A string value, decoded into `out` (when given); false when malformed or cut off.
    bool string(std::string* out) {
        if (!take('"')) return false;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') return true;
            // JSON allows control characters in a string only as escapes, so a raw one makes the
            // string malformed. On any failure `out` may already hold part of the text and must be
            // dropped by the caller.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                if (out) *out += c;
                continue;
            }
            if (pos_ >= text_.size()) return false;
            const char e = text_[pos_++];
            char32_t code = 0;
            switch (e) {
                case '"':
                case '\\':
                case '/': code = char32_t(e); break;
                case 'b': code = '\b'; break;
                case 'f': code = '\f'; break;
                case 'n': code = '\n'; break;
                case 'r': code = '\r'; break;
                case 't': code = '\t'; break;
                case 'u': {
                    const auto unit = hex4();
                    if (!unit) return false;
                    code = *unit;
                    if (code >= 0xD800 && code <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
                        pos_ += 2;
                        const auto low = hex4();
                        if (!low) return false;
                        code = *low >= 0xDC00 && *low <= 0xDFFF ? 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00)
                                                                : 0xFFFD;
                    } else if (code >= 0xD800 && code <= 0xDFFF) {
                        // A surrogate on its own is no character and would be written as invalid
                        // UTF-8, so it is replaced.
                        code = 0xFFFD;
                    }
                    break;
                }
                default: return false;
            }
            if (out) append_utf8(*out, code);
        }
        return false;
    }

    // Any one value; false when malformed or cut off.
    bool skip_value() {
        const char first = peek();
        if (first == '"') return string(nullptr);
        if (first == '{' || first == '[') {
            // Both kinds of bracket share one counter, so the value ends when as many have closed
            // as opened; which kind closes which is not checked. Strings are passed over whole, so
            // brackets inside them don't count.
            std::size_t depth = 0;
            while (pos_ < text_.size()) {
                const char c = text_[pos_];
                if (c == '"') {
                    if (!string(nullptr)) return false;
                    continue;
                }
                ++pos_;
                if (c == '{' || c == '[') ++depth;
                if ((c == '}' || c == ']') && --depth == 0) return true;
            }
            return false;
        }
        // A number, true, false or null is taken as a run of characters up to a delimiter and is
        // not checked further. Reaching the end of the text is a failure, because a "12" there may
        // be the start of "123".
        const std::size_t start = pos_;
        while (pos_ < text_.size() && std::string_view(",}] \t\r\n").find(text_[pos_]) == std::string_view::npos)
            ++pos_;
        return pos_ > start && pos_ < text_.size();
    }

    std::size_t position() const { return pos_; }
    void rewind(std::size_t pos) { pos_ = pos; }

private:
    void skip_space() {
        while (pos_ < text_.size() && std::string_view(" \t\r\n").find(text_[pos_]) != std::string_view::npos) ++pos_;
    }

    std::optional<char32_t> hex4() {
        // All four digits must have arrived before any is read, so an escape cut off halfway fails
        // instead of giving a shorter value.
        if (pos_ + 4 > text_.size()) return std::nullopt;
        char32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= char32_t(c - '0');
            else if (c >= 'a' && c <= 'f') value |= char32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= char32_t(c - 'A' + 10);
            else return std::nullopt;
        }
        return value;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

std::string session_id(std::string_view raw) {
    std::string out;
    for (const char c : raw) {
        // As with the source id, the limit applies to what is kept; characters outside the set are
        // dropped, not replaced.
        if (out.size() == kSessionLimit) break;
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '_' || c == ':' || c == '-';
        if (allowed) out += c;
    }
    return out;
}

// The folder's last component (either separator, trailing ones ignored), without control characters
// and cut to the project length limit.
std::string project_name(std::string_view folder) {
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.remove_suffix(1);
    // With the trailing separators gone, "C:\work\app\" gives "app", and a folder of separators
    // only gives an empty name.
    const std::size_t cut = folder.find_last_of("/\\");
    if (cut != std::string_view::npos) folder.remove_prefix(cut + 1);
    const std::string text = decode_utf8_lossy(folder);
    std::string out;
    std::size_t pos = 0, count = 0;
    // Counts code points, not bytes, so a cut never splits a character and the result may be
    // longer than 64 bytes. Control characters are skipped before the count and use up none of it.
    while (pos < text.size() && count < kProjectLimit) {
        const char32_t c = next_code_point(text, pos);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
        append_utf8(out, c);
        ++count;
    }
    return out;
}
}  // namespace

// Each check returns nothing on failure, so a report exists only when method, path, token and host
// were all accepted. The body plays no part in that: a missing or unreadable one just leaves the
// session empty.
std::optional<AgentReport> parse_agent_request(std::string_view request, std::string_view token) {
    const std::size_t lf = request.find('\n');
    const std::string_view request_line = first_line(request);
    if (request_line.empty()) return std::nullopt;

    const auto [method, target] = first_two_words(request_line);
    if (method != "POST" || target.empty()) return std::nullopt;

    const std::size_t question = target.find('?');
    // The token travels in the query, so a target without one can't be accepted.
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
    } else if (path == "/agent/waiting") {
        state = "waiting";
    } else {
        return std::nullopt;
    }

    const auto k = first_parameter(query, "k=");
    if (!k || !same_token(*k, token)) return std::nullopt;

    // Headers start after the first line feed; a request without one has no Host line and is
    // refused.
    if (lf == std::string_view::npos || !loopback_host(request.substr(lf + 1))) return std::nullopt;

    // "agent" stands in only when src is absent; a src with no letters or digits gives an empty
    // source.
    const auto src = first_parameter(query, "src=");
    const auto body = body_start(request);
    return AgentReport{std::move(state), src ? source_id(*src) : std::string("agent"),
                       body ? hook_session(request.substr(*body)) : HookSession{}, process_id(query)};
}

HookSession hook_session(std::string_view body) {
    // Which members name the session and its folder comes from the agents' table, in its order of
    // preference: "session_id" before Cursor's "conversation_id", "cwd" before its "workspace_roots".
    static const std::vector<std::string_view> session_fields = hook_session_fields();
    static const std::vector<HookInputField> folder_fields = hook_folder_fields();
    // One slot for each field, in the table's order, so the ranking does not depend on the order
    // of the members in the body: "session_id" wins even when "conversation_id" comes first.
    std::vector<std::optional<std::string>> sessions(session_fields.size()), folders(folder_fields.size());
    BodyReader reader(body);
    if (!reader.take('{')) return {};
    // Leaving this loop early, at a cut or a malformed member, is no failure; the slots filled so
    // far are still used below.
    while (reader.peek() == '"') {
        std::string key;
        if (!reader.string(&key) || !reader.take(':')) break;
        std::optional<std::string>* wanted = nullptr;
        bool list = false;
        if (const auto s = std::find(session_fields.begin(), session_fields.end(), key); s != session_fields.end()) {
            wanted = &sessions[std::size_t(s - session_fields.begin())];
        } else if (const auto f = std::find_if(folder_fields.begin(), folder_fields.end(),
                                               [&key](const HookInputField& field) { return field.name == key; });
                   f != folder_fields.end()) {
            wanted = &folders[std::size_t(f - folder_fields.begin())];
            list = f->is_list;
        }
        // A wanted member of another type, such as null, is skipped and its slot stays unset, so a
        // lower-ranked field can still be used.
        if (wanted && !list && reader.peek() == '"') {
            std::string value;
            if (!reader.string(&value)) break;
            // When a member appears twice, the first string counts. An empty string fills the slot
            // as well and so hides lower-ranked fields.
            if (!*wanted) *wanted = std::move(value);
        } else if (wanted && list && reader.peek() == '[') {
            // The list is read twice: once for its first element, then from its bracket again to
            // skip it whole. That leaves the reader just past the list whatever its first element
            // was.
            const std::size_t start = reader.position();
            reader.take('[');
            std::string first;
            if (reader.peek() == '"' && reader.string(&first) && !*wanted) *wanted = std::move(first);
            reader.rewind(start);
            if (!reader.skip_value()) break;
        } else if (!reader.skip_value()) {
            break;
        }
        if (!reader.take(',')) break;
    }
    // The pointer leads into the vectors above, so it is only good while they live and stay
    // unchanged.
    const auto first_given = [](const std::vector<std::optional<std::string>>& values) -> const std::string* {
        for (const auto& value : values)
            if (value) return &*value;
        return nullptr;
    };
    HookSession out;
    if (const std::string* id = first_given(sessions)) out.session = session_id(*id);
    if (const std::string* folder = first_given(folders)) out.project = project_name(*folder);
    return out;
}

bool request_complete(std::string_view received) {
    const auto body = body_start(received);
    if (!body) return false;
    std::size_t pos = received.find('\n') + 1;
    // The header part ends with a line feed, so each search from inside it finds one and lf is
    // never npos here.
    while (pos < *body) {
        const std::size_t lf = received.find('\n', pos);
        const std::string_view line = without_cr(received.substr(pos, lf - pos));
        pos = lf + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !same_name_ignoring_case(line.substr(0, colon), "Content-Length"))
            continue;
        const std::string_view digits = trim_white_space(line.substr(colon + 1));
        std::size_t length = 0;
        for (const char c : digits) {
            // Answering true stops a wait whose end could not be known.
            if (c < '0' || c > '9') return true;  // not a length we can wait for
            length = length * 10 + std::size_t(c - '0');
            // Stopping just past the limit keeps a very long row of digits from overflowing the
            // number.
            if (length > kHookRequestLimit) break;
        }
        // The first Content-Length line decides. An empty value counts as 0, so the request is
        // then complete with its headers.
        return received.size() - *body >= length;
    }
    return true;
}

// From "GET /dev/start/abc HTTP/1.1" this gives "abc". A marker followed by no letter or digit
// gives an empty text, which is different from nothing.
std::optional<std::string> parse_dev_start(std::string_view request) {
    const std::string_view line = first_line(request);
    const std::size_t at = line.find(kDevStartMarker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view after = line.substr(at + kDevStartMarker.size());
    after = after.substr(0, after.find(kDevStartMarker));
    std::size_t pos = 0, end = 0;
    while (pos < after.size()) {
        if (!is_letter_or_digit(next_code_point(after, pos))) break;
        // Moves on only after an accepted character, so the id ends before the first one refused,
        // even though pos is already past it.
        end = pos;
    }
    return std::string(after.substr(0, end));
}

std::optional<HookEvent> hook_event(std::string_view received, std::string_view token, bool developer_mode) {
    // Hooks send plain ASCII; only other callers' bytes need the copy with replacements.
    std::string decoded;
    // Refers either to the received bytes or to the copy, which is declared outside the condition
    // so that it outlives this view.
    std::string_view request = received;
    if (!is_valid_utf8(received)) request = decoded = decode_utf8_lossy(received);
    if (auto report = parse_agent_request(request, token)) {
        // A folder without a session id is not a session: older hooks' calls count as the agent's.
        std::string project = report->session.session.empty() ? std::string() : std::move(report->session.project);
        nlohmann::json payload{{"state", std::move(report->state)},
                               {"source", std::move(report->source)},
                               {"session", std::move(report->session.session)},
                               {"project", std::move(project)}};
        // The member is left out when there is no process id, rather than being set to null.
        if (report->pid) payload["pid"] = *report->pid;
        return HookEvent{"agent", std::move(payload)};
    }
    if (!developer_mode) return std::nullopt;
    if (auto game = parse_dev_start(request)) return HookEvent{"dev-start", std::move(*game)};
    return std::nullopt;
}

}  // namespace ambly
