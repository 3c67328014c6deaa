#pragma once
// The one quoting for texts inside diagnostic forms and messages, e.g. NotFound("wintun\u{0}").
#include <string>
#include <string_view>

namespace vez {

// The text in double quotes: '"' and '\' preceded by a backslash; line feed, carriage return, tab
// and NUL as \n, \r, \t and \0; the other C0 controls, DEL and the C1 controls (U+0080 to U+009F,
// as UTF-8) as \u{hex}. Every other byte as it is.
std::string quote_text(std::string_view text);

}  // namespace vez
