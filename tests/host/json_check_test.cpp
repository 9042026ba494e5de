#include "core/json_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace ambly {
namespace {

struct JsonCase {
    const char* name;
    std::string text;
    // Empty when the text is JSON; otherwise what the description starts with.
    std::string problem;
};

void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Exactly one JSON value with only white space (space, tab, line feed, carriage return) around it.
const JsonCase kCases[] = {
    {"object", "{\"hooks\": {}}\n", ""},
    {"scalar_with_white_space", " \t\r\n-0.5E+2\r\n", ""},
    {"number_beyond_double", "1e400", ""},
    {"negative_number_beyond_double", "[-1e400, 2]", ""},
    {"integer_of_400_digits", "1" + std::string(400, '0'), ""},
    {"number_below_double", "1e-400", ""},
    {"lone_high_surrogate", "\"\\ud800\"", ""},
    {"lone_low_surrogate_in_key", "{\"\\uDC00\": \"\\ud83d\\ude00\"}", ""},
    {"escaped_backslash_before_u", "\"\\\\ud800\"", ""},
    {"utf8_text", "\"caf\xC3\xA9\"", ""},
    {"deep_nesting", nested(100000), ""},
    {"byte_order_mark", "\xEF\xBB\xBF{}", "parse error at line 1, column 1: "},
    {"empty", "", "parse error at line 1, column 1: "},
    {"white_space_only", " \n", "parse error at line 2, column 1: "},
    {"two_values", "{} {}", "parse error at line 1, column 4: "},
    {"incomplete", "[1,", "parse error at line 1, column 4: "},
    {"nul_after_value", std::string("{}\0{", 4), "parse error at line 1, column 3: "},
    {"vertical_tab", "\v{}", "parse error at line 1, column 1: "},
    {"no_break_space", "\xC2\xA0{}", "parse error at line 1, column 1: "},
    {"leading_zero", "01", "parse error at line 1, column 2: "},
    {"bare_fraction", "1.", "parse error at line 1, column 3: "},
    {"plus_sign", "+1", "parse error at line 1, column 1: "},
    {"nan", "NaN", "parse error at line 1, column 1: "},
    {"trailing_comma", "{\"a\": 1,}", "parse error at line 1, column 9: "},
    {"number_as_key", "{1e400: 1}", "parse error at line 1, column 2: "},
    {"two_numbers_beyond_double", "[1e400 1e400]", "parse error at line 1, column 8: "},
    {"garbage_after_big_number", "1e400\n  x", "parse error at line 2, column 3: "},
    {"unterminated_surrogate_string", "\"\\ud800", "parse error at line 1, column 8: "},
    {"short_escape", "\"\\u12\"", "parse error at line 1, column "},
    {"raw_line_break_in_text", "\"a\nb\"", "parse error at line "},
    {"comment", "// note\n{}", "parse error at line 1, column "},
};

class JsonCheck : public testing::TestWithParam<JsonCase> {};

TEST_P(JsonCheck, AcceptsExactlyOneValueInWhiteSpace) {
    const JsonCase& c = GetParam();
    const auto problem = json_text_problem(c.text);
    if (c.problem.empty()) {
        EXPECT_EQ(problem, std::nullopt);
    } else {
        ASSERT_TRUE(problem.has_value());
        EXPECT_THAT(*problem, testing::StartsWith(c.problem));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, JsonCheck, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<JsonCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ambly
