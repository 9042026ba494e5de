#pragma once

#include <cstddef>

namespace ambly {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

// Sorted, disjoint ranges of the code points whose general category is a letter or a number.
extern const CodePointRange kLetterOrDigitRanges[];
extern const std::size_t kLetterOrDigitRangeCount;

}  // namespace ambly
