#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ambly {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The value of an environment variable when it is set and valid Unicode; nothing otherwise.
std::optional<std::string> env_text(const char* name);

// Developer mode: AMBLY_DEV present with a valid Unicode value, the empty value included.
bool developer_mode();

}  // namespace ambly
