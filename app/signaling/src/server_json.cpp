#include "vez/signaling/server_json.hpp"

#include "vez/base/outside_json.hpp"
#include "vez/signaling/server_http_client.hpp"

namespace vez {

std::expected<nlohmann::json, std::string> parse_server_json(std::string_view body) {
  // The JSON reader skips a UTF-8 byte-order mark on its own; the server's bodies may not carry one.
  if (body.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("unexpected byte-order mark at the start of the body"));
  }
  return parse_outside_json(body);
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
