#include "vez/services/utf8_text.hpp"

#include <array>
#include <cstring>
#include <cstdint>
#include <optional>

namespace vez {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes one well-formed sequence at the start of `bytes`. On an ill-formed one, `length` is the
// length of its maximal valid prefix (at least 1) and there is no code point.
struct Step {
  std::optional<char32_t> code_point;
  std::size_t length;
};

Step decode_one(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};

  std::size_t need = 0;
  char32_t value = 0;
  std::uint8_t low = 0x80;   // the range the second byte must fall into
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {std::nullopt, 1};
  }

  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= bytes.size()) return {std::nullopt, i};
    const std::uint8_t next = byte(i);
    const std::uint8_t lo = i == 1 ? low : 0x80;
    const std::uint8_t hi = i == 1 ? high : 0xBF;
    if (next < lo || next > hi) return {std::nullopt, i};
    value = (value << 6) | (next & 0x3F);
  }
  return {value, need + 1};
}

bool is_white_space(char32_t c) {
  static constexpr std::array<char32_t, 25> kWhiteSpace = {
      0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
      0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t w : kWhiteSpace) {
    if (c == w) return true;
  }
  return false;
}

// The length of the white space that ends `text`, scanning code points from its end.
std::size_t trailing_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const Step step = decode_one(text.substr(start, end - start));
    if (!step.code_point || step.length != end - start || !is_white_space(*step.code_point)) break;
    end = start;
  }
  return text.size() - end;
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
    const Step step = decode_one(bytes);
    if (!step.code_point) return false;
    bytes.remove_prefix(step.length);
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const Step step = decode_one(bytes);
    if (step.code_point) {
      text.append(bytes.substr(0, step.length));
    } else {
      text.append(kReplacement);
    }
    bytes.remove_prefix(step.length);
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const Step step = decode_one(text);
    if (!step.code_point || !is_white_space(*step.code_point)) break;
    text.remove_prefix(step.length);
  }
  text.remove_suffix(trailing_white_space(text));
  return text;
}

}  // namespace vez
