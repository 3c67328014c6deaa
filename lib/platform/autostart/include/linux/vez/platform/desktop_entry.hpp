#pragma once
// The parts of the freedesktop Desktop Entry format that an autostart entry needs: quoting an
// argument of the Exec key, the escapes of string values, and reading a key back.
//
// An Exec value is quoted first and then escaped as a string, so a backslash inside a quoted
// argument stands as four backslashes in the file.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vez {

// The argument in double quotes for an Exec line: '"', '`', '$' and '\' preceded by a backslash,
// '%' written as "%%".
std::string desktop_entry_quote_argument(std::string_view arg);

// A string value as it is written after "Key=": backslash, line feed, tab and carriage return
// escaped, a leading blank as "\s", and bytes that are not UTF-8 replaced by U+FFFD.
std::string desktop_entry_escape_string(std::string_view value);

// The reverse of desktop_entry_escape_string.
std::string desktop_entry_unescape_string(std::string_view value);

// The arguments of an (unescaped) Exec value, quotes and "%%" resolved. None when a quote is left
// open or an unquoted argument holds a reserved character; field codes other than "%%" are kept
// as they stand.
std::optional<std::vector<std::string>> desktop_entry_split_exec(std::string_view exec);

// The raw value of `key` in the "[Desktop Entry]" group of the file's text, if it is there.
std::optional<std::string> desktop_entry_value(std::string_view content, std::string_view key);

}  // namespace vez
