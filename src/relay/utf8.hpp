#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace ambly::relay {

// The length of the well-formed multi-byte UTF-8 sequence at `p` (`left` bytes available): 2 to 4,
// or 0 if it is not one (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF,
// or cut short).
inline int utf8_sequence(const unsigned char* p, std::ptrdiff_t left) {
    const auto cont = [](unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return b >= lo && b <= hi;
    };
    const unsigned char b0 = p[0];
    if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(p[1]) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        return left >= 3 && cont(p[1], lo, hi) && cont(p[2]) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return left >= 4 && cont(p[1], lo, hi) && cont(p[2]) && cont(p[3]) ? 4 : 0;
    }
    return 0;
}

// Whole text is well-formed UTF-8. Plain ASCII, the usual case, is checked eight bytes at a time.
inline bool valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const int n = utf8_sequence(p, end - p);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

}  // namespace ambly::relay
