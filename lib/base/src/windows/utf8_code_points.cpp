// UTF-8 sequences and the White_Space property without ICU, which has no build for Windows here.
//
// Whole texts are checked by Windows' own conversion, which refuses what is not well-formed
// (overlong forms, surrogates, code points above U+10FFFF, sequences cut short) when asked to.
// Single sequences are decoded here, after the table of well-formed byte sequences in the Unicode
// standard (chapter 3, "UTF-8"): Windows' lossy conversion does not replace each maximal
// ill-formed part by one U+FFFD (under Wine, the surrogate ED A0 80 gives two, ICU three), and an
// ill-formed part must count the same on every system.
#include <windows.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

#include "../utf8_code_points.hpp"

namespace vez {
namespace {

constexpr std::size_t kLongestSequence = 4;

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Well-formed by Windows' conversion; `bytes` is not empty and fits an int.
bool converts(std::string_view bytes) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr,
                             0) > 0;
}

// The White_Space property (Unicode's PropList.txt): Windows' C1_SPACE is a character type of its
// own, not this property.
constexpr std::array<std::int32_t, 25> kWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

}  // namespace

Utf8Sequence first_utf8_sequence(std::string_view bytes) {
  const auto lead = static_cast<std::uint8_t>(bytes[0]);
  if (lead < 0x80) return {lead, 1};
  std::size_t following = 0;
  std::int32_t code_point = 0;
  // The range of the byte after the lead; the later ones are 80..BF.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    following = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    following = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    following = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {-1, 1};  // a continuation byte, C0, C1 or F5..FF
  }
  std::size_t length = 1;
  for (; following > 0; --following) {
    if (length == bytes.size()) return {-1, length};
    const auto byte = static_cast<std::uint8_t>(bytes[length]);
    if (byte < low || byte > high) return {-1, length};
    code_point = (code_point << 6) | (byte & 0x3F);
    ++length;
    low = 0x80;
    high = 0xBF;
  }
  return {code_point, length};
}

bool is_valid_utf8(std::string_view bytes) {
  // Plain ASCII, eight bytes at a time (log files are mostly that).
  while (bytes.size() >= 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data(), sizeof word);
    if ((word & 0x8080808080808080ull) != 0) break;
    bytes.remove_prefix(8);
  }
  // The conversion takes an int's worth of bytes at a time, each part ending before a lead byte.
  constexpr std::size_t kLargestPart = INT_MAX / 2;
  while (bytes.size() > kLargestPart) {
    std::size_t end = kLargestPart;
    for (std::size_t back = 0; back < kLongestSequence - 1 && is_continuation(static_cast<std::uint8_t>(bytes[end]));
         ++back) {
      --end;
    }
    if (!converts(bytes.substr(0, end))) return false;
    bytes.remove_prefix(end);
  }
  return bytes.empty() || converts(bytes);
}

namespace utf8 {

Utf8Sequence last_sequence(std::string_view bytes) {
  // The last lead byte within the longest sequence's reach, and whether the sequence it starts
  // ends exactly at the end.
  const std::size_t reach = std::min(bytes.size(), kLongestSequence);
  for (std::size_t length = 1; length <= reach; ++length) {
    const std::string_view tail = bytes.substr(bytes.size() - length);
    if (is_continuation(static_cast<std::uint8_t>(tail[0]))) continue;
    const Utf8Sequence sequence = first_utf8_sequence(tail);
    if (sequence.code_point >= 0 && sequence.length == length) return sequence;
    break;
  }
  return {-1, 1};
}

bool is_white_space(std::int32_t code_point) {
  return std::ranges::find(kWhiteSpace, code_point) != kWhiteSpace.end();
}

}  // namespace utf8
}  // namespace vez
