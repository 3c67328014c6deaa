#include "vez/base/utf8_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vez {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// The longest UTF-8 sequence; ICU's macros never look further than this, so each step hands them
// a window of at most this many bytes and texts of any size fit their 32-bit offsets.
constexpr std::size_t kLongestSequence = 4;

struct Step {
  UChar32 code_point;  // negative for an ill-formed sequence
  std::size_t length;  // of the sequence, or of its maximal valid prefix (at least 1)
};

// The sequence at the start of `bytes`, which is not empty.
Step decode_first(std::string_view bytes) {
  const auto* window = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(std::min(bytes.size(), kLongestSequence));
  std::int32_t end = 0;
  UChar32 code_point = 0;
  U8_NEXT(window, end, length, code_point);
  return {code_point, static_cast<std::size_t>(end)};
}

// The sequence that ends `bytes`, which is not empty.
Step decode_last(std::string_view bytes) {
  const std::size_t size = std::min(bytes.size(), kLongestSequence);
  const auto* window = reinterpret_cast<const std::uint8_t*>(bytes.data() + bytes.size() - size);
  auto start = static_cast<std::int32_t>(size);
  UChar32 code_point = 0;
  U8_PREV(window, 0, start, code_point);
  return {code_point, size - static_cast<std::size_t>(start)};
}

bool is_white_space(UChar32 code_point) {
  return code_point >= 0 && u_hasBinaryProperty(code_point, UCHAR_WHITE_SPACE);
}

}  // namespace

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
    const Step step = decode_first(bytes);
    if (step.code_point < 0) return false;
    bytes.remove_prefix(step.length);
  }
  return true;
}

std::size_t utf8_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const Step step = decode_first(bytes);
  return step.code_point < 0 ? 0 : step.length;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const Step step = decode_first(bytes);
    text.append(step.code_point < 0 ? kReplacement : bytes.substr(0, step.length));
    bytes.remove_prefix(step.length);
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const Step step = decode_first(text);
    if (!is_white_space(step.code_point)) break;
    text.remove_prefix(step.length);
  }
  while (!text.empty()) {
    const Step step = decode_last(text);
    if (!is_white_space(step.code_point)) break;
    text.remove_suffix(step.length);
  }
  return text;
}

bool has_control_character(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace vez
