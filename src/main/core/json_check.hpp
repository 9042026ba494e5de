#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ambly {

// Whether `text` is exactly one JSON value (RFC 8259) with only JSON white space around it.
// Returns nothing when it is, or the parser's description of the first problem with its line and
// column. Only the grammar counts: a number too large for a double ("1e400") and a lone
// surrogate escape ("\ud800") are JSON; a byte-order mark and a NUL byte are not.
std::optional<std::string> json_text_problem(std::string_view text);

}  // namespace ambly
