#pragma once
// UTF-8 text as the program meets it from outside: file contents, environment values, names in
// packets and the output of other programs. Well-formed is what Unicode calls well-formed: no
// overlong forms, no surrogates, nothing above U+10FFFF, no sequence cut short.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vez {

// The sequence that starts `bytes`, which is not empty: its code point, or a negative value when
// it is ill-formed, and its length (1 to 4), or for an ill-formed sequence the length of its
// maximal valid prefix (at least 1), the part that lossy decoding replaces by one U+FFFD.
struct Utf8Sequence {
  std::int32_t code_point;
  std::size_t length;
};
Utf8Sequence first_utf8_sequence(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The length (1 to 4) of the well-formed sequence that starts `bytes`; 0 when that sequence is
// ill-formed or `bytes` is empty.
std::size_t utf8_sequence_length(std::string_view bytes);

// The bytes as UTF-8 text, each ill-formed sequence (its maximal valid prefix, or one byte)
// replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The text without white space (the Unicode White_Space property) at either end. Meant for valid
// UTF-8; ill-formed bytes at an end are not white space and stay.
std::string_view trim_white_space(std::string_view text);

// True when the text holds a C0 control character (below 0x20: NUL, tab, line breaks, ...) or DEL
// (0x7f). Addresses cannot carry one: the system's parsers stop at a NUL, and a line break would
// end the request line or a header.
bool has_control_character(std::string_view text);

}  // namespace vez
