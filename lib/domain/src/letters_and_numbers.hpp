#pragma once
// What host-name normalisation takes from the system's Unicode support, one form per system
// (linux/ with ICU, windows/ with a table made from it).
#include <cstdint>

namespace vez {

// True for a code point that is Alphabetic or whose general category is Nd, Nl or No.
bool is_letter_or_number(std::int32_t code_point);

}  // namespace vez
