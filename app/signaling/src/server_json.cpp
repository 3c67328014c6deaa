#include "vez/signaling/server_json.hpp"

#include <cctype>
#include <optional>
#include <string>

#include "vez/base/outside_json.hpp"
#include "vez/signaling/server_http_client.hpp"

namespace vez {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of the escape "\uXXXX" at text[at], none when there is no such escape there.
std::optional<unsigned> escape_at(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    if (!is_hex(text[i])) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(text[i]))
                                                 ? text[i] - '0'
                                                 : std::tolower(static_cast<unsigned char>(text[i])) - 'a' + 10);
  }
  return unit;
}

}  // namespace

std::string replace_lone_surrogate_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    const std::optional<unsigned> unit = escape_at(text, i);
    if (!unit) {
      out.append(text.substr(i, 2));  // any other escape, "\\" included, is kept whole
      i += 2;
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const std::optional<unsigned> next = escape_at(text, i + 6);
      if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
        out.append(text.substr(i, 12));  // a pair: one character
        i += 12;
        continue;
      }
    }
    if (*unit >= 0xD800 && *unit <= 0xDFFF) {
      out += "\\u001a";
    } else {
      out.append(text.substr(i, 6));
    }
    i += 6;
  }
  return out;
}

std::expected<nlohmann::json, std::string> parse_server_json(std::string_view body) {
  // The JSON reader skips a UTF-8 byte-order mark on its own; the server's bodies may not carry one.
  if (body.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("unexpected byte-order mark at the start of the body"));
  }
  auto parsed = parse_outside_json(body);
  if (parsed || body.find("\\u") == std::string_view::npos) return parsed;
  // One text with a lone surrogate (a name cut in the middle of a character) would spoil the whole
  // answer: such an escape reads as the control character SUB, and the text that holds it is
  // refused where it is used (a peer entry with such a name is skipped, the rest taken).
  auto repaired = parse_outside_json(replace_lone_surrogate_escapes(body));
  return repaired ? std::move(repaired) : std::move(parsed);
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::expected<nlohmann::json, std::string> parse_answer_json(const HttpAnswer& answer) {
  if (answer.body_failure) return std::unexpected(answer.body_failure->display());
  return parse_server_json(answer.body);
}

}  // namespace vez
