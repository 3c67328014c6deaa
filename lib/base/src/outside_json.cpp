#include "vez/base/outside_json.hpp"

#include <fmt/format.h>

#include <optional>

namespace vez {
namespace {

// The offset of the first '[' or '{' that opens a level beyond `limit`, looking only at brackets
// outside strings. For a JSON text this is exactly its nesting; a text that is no JSON may be
// counted wrongly, and the reader refuses it anyway.
std::optional<std::size_t> first_opening_beyond(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, whatever it is
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return i;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_outside_json(std::string_view text) {
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(fmt::format("unexpected NUL byte at byte {}", nul));
  }
  if (const auto opening = first_opening_beyond(text, kMaxOutsideJsonDepth)) {
    return std::unexpected(
        fmt::format("arrays and objects nest deeper than {} levels at byte {}", kMaxOutsideJsonDepth, *opening));
  }
  try {
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                                 /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace vez
