#pragma once
// UTF-8 text as the services meet it: file contents and the output of other programs.
#include <string>
#include <string_view>

namespace vez {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each ill-formed sequence (its maximal valid prefix) replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The text without white space (Unicode White_Space) at either end. Expects valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace vez
