#include "vez/signaling/server_json.hpp"

namespace vez {

std::expected<nlohmann::json, std::string> parse_server_json(std::string_view body) {
  // The JSON reader skips a UTF-8 byte-order mark on its own; the server's bodies may not carry one.
  if (body.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("unexpected byte-order mark at the start of the body"));
  }
  // The reader also takes a NUL byte for the end of the text. JSON has no place for one: a raw
  // NUL is neither white space nor allowed inside a string.
  if (body.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("unexpected NUL byte in the body"));
  }
  try {
    return nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/true,
                                 /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace vez
