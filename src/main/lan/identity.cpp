#include "identity.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/unicode_tables.hpp"
#include "core/unicode_text.hpp"

namespace ambly::lan {

namespace {

bool is_alphabetic(char32_t c) {
    const auto* end = kAlphabeticRanges + kAlphabeticRangeCount;
    const auto* it =
        std::upper_bound(kAlphabeticRanges, end, c, [](char32_t v, const CodePointRange& r) { return v < r.first; });
    return it != kAlphabeticRanges && c <= (it - 1)->last;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void append_upper(std::string& out, char32_t c) {
    const auto* end = kUpperCase + kUpperCaseCount;
    const auto* it = std::lower_bound(kUpperCase, end, c, [](const UpperCase& u, char32_t v) { return u.from < v; });
    if (it == end || it->from != c) {
        append_utf8(out, c);
        return;
    }
    for (const char32_t u : it->to)
        if (u != 0) append_utf8(out, u);
}

std::string hex(unsigned __int128 value) {
    if (value == 0) return "0";
    std::string digits;
    while (value != 0) {
        digits += "0123456789abcdef"[static_cast<unsigned>(value & 0xF)];
        value >>= 4;
    }
    return {digits.rbegin(), digits.rend()};
}

}  // namespace

std::string player_name(const Environment& env) {
    // A USER that is present but empty is used as it is (and gives the fallback).
    const std::string source = env.text("USER").value_or(env.text("USERNAME").value_or(""));
    std::size_t pos = 0;
    std::string name;
    bool first = true;
    while (pos < source.size()) {
        const std::size_t start = pos;
        const char32_t c = next_code_point(source, pos);
        if (!is_alphabetic(c)) {
            if (!first) break;
            continue;
        }
        if (first) {
            append_upper(name, c);
            first = false;
        } else {
            name.append(source, start, pos - start);
        }
    }
    return name.empty() ? "Player" : name;
}

std::string player_id(unsigned __int128 nanos_since_epoch, std::uint64_t process_id) {
    return hex(nanos_since_epoch) + hex(process_id);
}

std::string player_id_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return player_id(nanos > 0 ? static_cast<unsigned __int128>(nanos) : 0, static_cast<std::uint64_t>(::getpid()));
}

}  // namespace ambly::lan
