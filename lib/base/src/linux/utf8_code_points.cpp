// UTF-8 sequences and the White_Space property from ICU.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "../utf8_code_points.hpp"

namespace vez {
namespace {

// The longest UTF-8 sequence; ICU's macros never look further than this, so each step hands them
// a window of at most this many bytes and texts of any size fit their 32-bit offsets.
constexpr std::size_t kLongestSequence = 4;

}  // namespace

Utf8Sequence first_utf8_sequence(std::string_view bytes) {
  const auto* window = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(std::min(bytes.size(), kLongestSequence));
  std::int32_t end = 0;
  UChar32 code_point = 0;
  U8_NEXT(window, end, length, code_point);
  return {code_point, static_cast<std::size_t>(end)};
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    // Plain ASCII, eight bytes at a time (log files are mostly that).
    while (bytes.size() >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data(), sizeof word);
      if ((word & 0x8080808080808080ull) != 0) break;
      bytes.remove_prefix(8);
    }
    if (bytes.empty()) break;
    const Utf8Sequence sequence = first_utf8_sequence(bytes);
    if (sequence.code_point < 0) return false;
    bytes.remove_prefix(sequence.length);
  }
  return true;
}

namespace utf8 {

Utf8Sequence last_sequence(std::string_view bytes) {
  const std::size_t size = std::min(bytes.size(), kLongestSequence);
  const auto* window = reinterpret_cast<const std::uint8_t*>(bytes.data() + bytes.size() - size);
  auto start = static_cast<std::int32_t>(size);
  UChar32 code_point = 0;
  U8_PREV(window, 0, start, code_point);
  return {code_point, size - static_cast<std::size_t>(start)};
}

bool is_white_space(std::int32_t code_point) {
  return code_point >= 0 && u_hasBinaryProperty(code_point, UCHAR_WHITE_SPACE);
}

}  // namespace utf8
}  // namespace vez
