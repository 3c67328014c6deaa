// Writes lib/domain/src/windows/letters_and_numbers_table.inc from this system's ICU: the ranges
// of code points that are Alphabetic or of general category Nd, Nl or No, for the Windows build,
// which has no ICU. Run it again when the Linux build moves to another ICU (the domain tests
// compare the table with ICU):
//   build/lib/domain/make_letters_and_numbers_table > lib/domain/src/windows/letters_and_numbers_table.inc
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "../src/letters_and_numbers.hpp"

int main() {
  std::vector<std::pair<UChar32, UChar32>> ranges;
  for (UChar32 c = 0; c <= UCHAR_MAX_VALUE; ++c) {
    if (!vez::is_letter_or_number(c)) continue;
    if (!ranges.empty() && ranges.back().second == c - 1) {
      ranges.back().second = c;
    } else {
      ranges.emplace_back(c, c);
    }
  }
  std::printf("// The code points that are Alphabetic or of general category Nd, Nl or No, as ranges\n"
              "// {first, last}, from ICU %s (Unicode %s); written by\n"
              "// lib/domain/tools/make_letters_and_numbers_table.cpp.\n",
              U_ICU_VERSION, U_UNICODE_VERSION);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    std::printf("{0x%04X, 0x%04X},%s", static_cast<unsigned>(ranges[i].first), static_cast<unsigned>(ranges[i].second),
                i % 4 == 3 || i + 1 == ranges.size() ? "\n" : " ");
  }
  return 0;
}
