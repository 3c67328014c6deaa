// The Windows build's table of letters and numbers (it has no ICU) against ICU here: a table left
// behind by the ICU of the Linux build would normalise host names otherwise on the two systems.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>

#include "letters_and_numbers.hpp"

namespace vez {
namespace {

struct CodePointRange {
  std::int32_t first;
  std::int32_t last;
};

constexpr CodePointRange kTable[] = {
#include "windows/letters_and_numbers_table.inc"
};

TEST(LettersAndNumbersTableTest, HoldsExactlyTheCodePointsIcuCallsLettersOrNumbers) {
  const CodePointRange* range = std::begin(kTable);
  int differences = 0;
  for (std::int32_t c = 0; c <= 0x10FFFF && differences < 10; ++c) {
    while (range != std::end(kTable) && range->last < c) ++range;
    const bool in_table = range != std::end(kTable) && range->first <= c;
    if (in_table != is_letter_or_number(c)) {
      ADD_FAILURE() << "U+" << std::hex << c << (in_table ? " is in the table, ICU" : " is not in the table, ICU")
                    << (in_table ? " calls it neither" : " calls it a letter or number");
      ++differences;
    }
  }
}

}  // namespace
}  // namespace vez
