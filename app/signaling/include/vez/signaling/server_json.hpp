#pragma once
// Reading the network server's answer bodies as JSON, strictly: the whole text is one JSON value,
// optionally surrounded by blanks, tabs, line feeds and carriage returns, and nothing else. A
// leading byte-order mark is not white space, so a body that starts with one is not JSON.
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace vez {

// The value, or the reader's message saying where the text stopped being JSON.
std::expected<nlohmann::json, std::string> parse_server_json(std::string_view body);

}  // namespace vez
