#pragma once

#include <string>
#include <string_view>

namespace ambly {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Reads the code point starting at `pos` and advances `pos` past it (U+FFFD for an ill-formed sequence).
char32_t next_code_point(std::string_view text, std::size_t& pos);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Letters and numbers of any script (general categories L and N).
bool is_letter_or_digit(char32_t c);

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace ambly
