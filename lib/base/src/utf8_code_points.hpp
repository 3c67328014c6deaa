#pragma once
// What utf8_text.cpp takes from the system's Unicode support, one form per system
// (linux/ with ICU, windows/ without it): first_utf8_sequence and is_valid_utf8 (utf8_text.hpp)
// and these two.
#include <cstdint>
#include <string_view>

#include "vez/base/utf8_text.hpp"

namespace vez::utf8 {

// The sequence that ends `bytes`, which is not empty; a negative code point when that is not a
// well-formed sequence (the length is then not meaningful).
Utf8Sequence last_sequence(std::string_view bytes);

// True for a code point with the White_Space property; false for a negative value.
bool is_white_space(std::int32_t code_point);

}  // namespace vez::utf8
