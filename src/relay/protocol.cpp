#include "protocol.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "utf8.hpp"

namespace ambly::relay {

namespace {

using nlohmann::json;

bool id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
}

const std::string* text_member(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

constexpr const char* kBadId = "bad hello: id must be 1-64 of A-Z a-z 0-9 . _ : -";
constexpr const char* kBadName = "bad hello: name must be 1-64 bytes of text";
constexpr const char* kBadOffice = "bad hello: office must be 4-12 of A-Z and 0-9";
constexpr const char* kBadNearby = "bad hello: nearby must be true or false";
constexpr const char* kBadSecret = "bad hello: secret must be 16-128 of A-Z a-z 0-9 . _ : -";

ClientMessage parse_hello(const json& msg) {
    const std::string* id = text_member(msg, "id");
    if (!id || !valid_id(*id)) return BadHello{kBadId};
    const std::string* name = text_member(msg, "name");
    if (!name || !valid_name(*name)) return BadHello{kBadName};
    const std::string* office = text_member(msg, "office");
    if (!office || !valid_office(*office)) return BadHello{kBadOffice};
    auto nearby = msg.find("nearby");
    if (nearby == msg.end() || !nearby->is_boolean()) return BadHello{kBadNearby};
    std::optional<std::string> secret;
    if (auto given = msg.find("secret"); given != msg.end() && !given->is_null()) {
        if (!given->is_string() || !valid_secret(given->get_ref<const std::string&>())) return BadHello{kBadSecret};
        secret = given->get<std::string>();
    }
    return Hello{*id, *name, *office, nearby->get<bool>(), std::move(secret)};
}

ClientMessage parse_fwd(json& msg) {
    const std::string* to = text_member(msg, "to");
    const std::string* cid = text_member(msg, "cid");
    auto data = msg.find("data");
    if (!to || !cid || !valid_id(*to) || !valid_id(*cid) || data == msg.end() || !data->is_object())
        return Ignored{"invalid"};
    return Fwd{*to, *cid, data->dump()};
}

// The fast reading of a "fwd": one pass over the frame that checks it is JSON by the same rules as
// the JSON reader (RFC 8259: whitespace, escapes, UTF-8, number grammar, finite numbers) and notes
// where the top-level members "t", "to", "cid" and "data" are (the last of each counts, as in the
// reader), and for a "hello" its "id", "name", "office", "nearby" and "secret". It answers only
// when it is sure: a frame it declines (an escape in a top-level key or in "to", "cid" or a
// hello's text, a byte-order mark, nesting past kMaxDepth, a "t" other than "fwd" or "hello",
// anything invalid) goes to the JSON reader instead, so the scan can only be wrong by accepting,
// which the fuzzer compares against the reader.
class FwdScan {
public:
    explicit FwdScan(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // The message, or nothing when the JSON reader is to decide.
    std::optional<ClientMessage> run() {
        if (!top()) return std::nullopt;
        if (t_ == "hello") return hello();
        if (t_ != "fwd") return std::nullopt;
        if (!to_ || !cid_ || !data_ || !valid_id(*to_) || !valid_id(*cid_) || data_->front() != '{')
            return ClientMessage{Ignored{"invalid"}};
        return ClientMessage{Fwd{std::string(*to_), std::string(*cid_), std::string(*data_)}};
    }

private:
    static constexpr int kMaxDepth = 64;

    // A top-level member of a "hello": absent, its value's kind, and a string's text.
    struct Member {
        enum class Kind : std::uint8_t { absent, string, null, yes, no, other } kind = Kind::absent;
        std::string_view text;
        const std::string_view* string() const { return kind == Kind::string ? &text : nullptr; }
    };

    // The same checks, in the same order, as parse_hello on the reader's document.
    ClientMessage hello() const {
        const std::string_view* id = id_.string();
        if (!id || !valid_id(*id)) return BadHello{kBadId};
        const std::string_view* name = name_.string();
        if (!name || !valid_name(*name)) return BadHello{kBadName};
        const std::string_view* office = office_.string();
        if (!office || !valid_office(*office)) return BadHello{kBadOffice};
        if (nearby_.kind != Member::Kind::yes && nearby_.kind != Member::Kind::no) return BadHello{kBadNearby};
        std::optional<std::string> secret;
        if (secret_.kind != Member::Kind::absent && secret_.kind != Member::Kind::null) {
            if (!secret_.string() || !valid_secret(secret_.text)) return BadHello{kBadSecret};
            secret = std::string(secret_.text);
        }
        return Hello{std::string(*id), std::string(*name), std::string(*office), nearby_.kind == Member::Kind::yes,
                     std::move(secret)};
    }

    // Notes a hello's member; false when its text has an escape (the reader decodes it).
    static bool note(Member& m, bool is_string, bool escaped, std::string_view text, std::string_view whole) {
        if (is_string) {
            if (escaped) return false;
            m = {Member::Kind::string, text};
        } else if (whole == "null") {
            m = {Member::Kind::null, {}};
        } else if (whole == "true" || whole == "false") {
            m = {whole == "true" ? Member::Kind::yes : Member::Kind::no, {}};
        } else {
            m = {Member::Kind::other, {}};
        }
        return true;
    }

    void ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool top() {
        ws();
        if (p_ == end_ || *p_ != '{') return false;
        ++p_;
        ws();
        if (p_ < end_ && *p_ == '}') return rest(p_ + 1);
        for (;;) {
            std::string_view key;
            bool escaped = false;
            if (p_ == end_ || *p_ != '"' || !string(&key, &escaped) || escaped) return false;
            ws();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            ws();
            const char* start = p_;
            std::string_view text;
            bool text_escaped = false;
            bool is_string = p_ < end_ && *p_ == '"';
            if (is_string) {
                if (!string(&text, &text_escaped)) return false;
            } else if (!value()) {
                return false;
            }
            const std::string_view whole(start, static_cast<std::size_t>(p_ - start));
            if (key == "t") {
                t_ = is_string && !text_escaped ? text : std::string_view("?");
            } else if (key == "to" || key == "cid") {
                std::optional<std::string_view>& slot = key == "to" ? to_ : cid_;
                if (is_string && text_escaped) return false;  // the reader decodes it
                slot = is_string ? std::optional<std::string_view>(text) : std::nullopt;
            } else if (key == "data") {
                data_ = whole;
            } else if (Member* m = key == "id"       ? &id_
                                   : key == "name"   ? &name_
                                   : key == "office" ? &office_
                                   : key == "nearby" ? &nearby_
                                   : key == "secret" ? &secret_
                                                     : nullptr) {
                if (!note(*m, is_string, text_escaped, text, whole)) return false;
            }
            ws();
            if (p_ == end_) return false;
            if (*p_ == '}') return rest(p_ + 1);
            if (*p_ != ',') return false;
            ++p_;
            ws();
        }
    }

    // Only whitespace may follow the top-level object.
    bool rest(const char* after) {
        p_ = after;
        ws();
        return p_ == end_;
    }

    // Any JSON value at p_ (not a top-level member's string, which top() reads itself).
    bool value() {
        // Containers are followed without recursion: `open` says, per level, whether it is an
        // object (true) or an array (false).
        bool open[kMaxDepth];
        int depth = 0;
        for (;;) {
            // A value.
            if (p_ == end_) return false;
            const char c = *p_;
            if (c == '{' || c == '[') {
                if (depth == kMaxDepth) return false;
                open[depth++] = c == '{';
                ++p_;
                ws();
                if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
                    ++p_;
                    --depth;
                } else {
                    if (c == '{' && !member_key()) return false;
                    continue;
                }
            } else if (c == '"') {
                if (!string(nullptr, nullptr)) return false;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                if (!number()) return false;
            } else if (!literal("true") && !literal("false") && !literal("null")) {
                return false;
            }
            // After a value: the end of the containers it closes, or a comma and the next one.
            for (;;) {
                if (depth == 0) return true;
                ws();
                if (p_ == end_) return false;
                const bool object = open[depth - 1];
                if (*p_ == (object ? '}' : ']')) {
                    ++p_;
                    --depth;
                    continue;
                }
                if (*p_ != ',') return false;
                ++p_;
                ws();
                if (object && !member_key()) return false;
                break;
            }
        }
    }

    // `"key" :` inside an object, leaving p_ at the member's value.
    bool member_key() {
        if (p_ == end_ || *p_ != '"' || !string(nullptr, nullptr)) return false;
        ws();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        ws();
        return true;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    static bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

    bool hex4(unsigned* out) {
        if (end_ - p_ < 4) return false;
        unsigned v = 0;
        for (int i = 0; i < 4; i++) {
            const char c = p_[i];
            if (!hex(c)) return false;
            v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        p_ += 4;
        *out = v;
        return true;
    }

    // A string at p_ (the opening quote); `inside` gets its raw text, `escaped` whether it has escapes.
    bool string(std::string_view* inside, bool* escaped) {
        ++p_;
        const char* start = p_;
        bool any_escape = false;
        while (p_ < end_) {
            const auto u = static_cast<unsigned char>(*p_);
            if (u == '"') {
                if (inside) *inside = std::string_view(start, static_cast<std::size_t>(p_ - start));
                if (escaped) *escaped = any_escape;
                ++p_;
                return true;
            }
            if (u < 0x20) return false;
            if (u == '\\') {
                any_escape = true;
                ++p_;
                if (p_ == end_) return false;
                const char e = *p_++;
                if (e == 'u') {
                    unsigned cp = 0;
                    if (!hex4(&cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        unsigned low = 0;
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        if (!hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
                    }
                } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
                           e != 't') {
                    return false;
                }
                continue;
            }
            if (u < 0x80) {
                ++p_;
                continue;
            }
            if (!utf8()) return false;
        }
        return false;
    }

    // One well-formed multi-byte UTF-8 sequence at p_.
    bool utf8() {
        const int n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_), end_ - p_);
        p_ += n;
        return n != 0;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, and finite as a double: the reader refuses a
    // number that overflows. Without an exponent that takes more than 300 integer digits.
    bool number() {
        const char* start = p_;
        const auto digits = [this] {
            const char* from = p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            return p_ - from;
        };
        if (*p_ == '-') ++p_;
        if (p_ == end_) return false;
        std::ptrdiff_t whole = 0;
        if (*p_ == '0') {
            ++p_;
            whole = 1;
        } else {
            whole = digits();
            if (whole == 0) return false;
        }
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (digits() == 0) return false;
        }
        bool exponent = false;
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            exponent = true;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (digits() == 0) return false;
        }
        if (!exponent && whole <= 300) return true;
        const std::size_t n = static_cast<std::size_t>(p_ - start);
        char copy[512];
        if (n >= sizeof copy) return false;  // the reader decides
        std::memcpy(copy, start, n);
        copy[n] = '\0';
        return std::isfinite(std::strtod(copy, nullptr));
    }

    const char* p_;
    const char* end_;
    std::string_view t_;
    std::optional<std::string_view> to_;
    std::optional<std::string_view> cid_;
    std::optional<std::string_view> data_;
    Member id_, name_, office_, nearby_, secret_;
};

}  // namespace

bool valid_id(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), id_char);
}

bool valid_secret(std::string_view secret) {
    return secret.size() >= 16 && secret.size() <= 128 && std::all_of(secret.begin(), secret.end(), id_char);
}

bool valid_office(std::string_view code) {
    return code.size() >= 4 && code.size() <= 12 && std::all_of(code.begin(), code.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

bool valid_name(std::string_view name) {
    // The JSON reader has already refused invalid UTF-8; only the length and controls remain.
    return !name.empty() && name.size() <= 64 && std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

ClientMessage parse_client_message(std::string_view text) {
    if (auto fast = FwdScan(text).run()) return std::move(*fast);
    return parse_client_message_json(text);
}

ClientMessage parse_client_message_json(std::string_view text) {
    json msg = json::parse(text, nullptr, false);
    if (msg.is_discarded()) return Ignored{"not_json"};
    if (!msg.is_object()) return Ignored{"invalid"};
    const std::string* t = text_member(msg, "t");
    if (t && *t == "hello") return parse_hello(msg);
    if (t && *t == "fwd") return parse_fwd(msg);
    return Ignored{"unknown_type"};
}

}  // namespace ambly::relay
