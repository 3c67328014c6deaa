#pragma once
// JSON text that comes from outside the program (the page's command calls, the network server's
// answers and events, the command driver's lines), read strictly:
//
// - the whole text is one JSON value, with white space around it at most; nothing may follow it;
// - a NUL byte anywhere refuses the text (the JSON reader would take it for the end of the text
//   and ignore whatever follows);
// - arrays and objects nest at most `kMaxOutsideJsonDepth` levels. Copying, comparing and writing
//   a value recurse once per level, so deeper text is refused before any value is built.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace vez {

// Far above any value the program takes in (its deepest answer, a peer list, nests three levels).
inline constexpr std::size_t kMaxOutsideJsonDepth = 64;

// The value, or a message that says where and why the text is refused.
std::expected<nlohmann::json, std::string> parse_outside_json(std::string_view text);

}  // namespace vez
