/*
 * Steps through UTF-8 text one sequence at a time with the decoder chosen per system, whose
 * negative code point marks ill-formed bytes.
 */
#include "vez/base/utf8_text.hpp"

#include <algorithm>

#include "utf8_code_points.hpp"

namespace vez {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const Utf8Sequence sequence = first_utf8_sequence(bytes);
  return sequence.code_point < 0 ? 0 : sequence.length;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  // A first estimate: one bad byte becomes the three bytes of U+FFFD.
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Sequence sequence = first_utf8_sequence(bytes);
    text.append(sequence.code_point < 0 ? kReplacement : bytes.substr(0, sequence.length));
    bytes.remove_prefix(sequence.length);
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const Utf8Sequence sequence = first_utf8_sequence(text);
    // Ill-formed bytes are not white space, so trimming stops at them.
    if (!utf8::is_white_space(sequence.code_point)) break;
    text.remove_prefix(sequence.length);
  }
  while (!text.empty()) {
    const Utf8Sequence sequence = utf8::last_sequence(text);
    if (!utf8::is_white_space(sequence.code_point)) break;
    text.remove_suffix(sequence.length);
  }
  return text;
}

bool has_control_character(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    // Unsigned, or bytes from 0x80 up could compare as negative and count as controls; as it is,
    // multi-byte sequences never match.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace vez
