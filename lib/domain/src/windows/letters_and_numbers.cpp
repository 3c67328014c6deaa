// Letters and numbers from a table made from ICU (letters_and_numbers_table.inc), as the Windows
// build has no ICU. Windows' own character types are not these properties: under Wine,
// GetStringTypeW gives no C1_ALPHA to the Devanagari vowel signs (Other_Alphabetic) and types
// U+00BD (No) as punctuation, so a name would be normalised otherwise than on Linux, and the two
// must agree, as peers compare the names.
#include <algorithm>
#include <array>

#include "../letters_and_numbers.hpp"

namespace vez {
namespace {

struct CodePointRange {
  std::int32_t first;
  std::int32_t last;
};

constexpr CodePointRange kLettersAndNumbers[] = {
#include "letters_and_numbers_table.inc"
};

static_assert(std::ranges::is_sorted(kLettersAndNumbers, {}, &CodePointRange::first));

}  // namespace

bool is_letter_or_number(std::int32_t code_point) {
  // The first range that ends at or after the code point holds it, or none does.
  const auto* range = std::ranges::lower_bound(kLettersAndNumbers, code_point, {}, &CodePointRange::last);
  return range != std::end(kLettersAndNumbers) && range->first <= code_point;
}

}  // namespace vez
