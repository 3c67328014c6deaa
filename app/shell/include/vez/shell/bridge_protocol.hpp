#pragma once
// What crosses the page's command bridge, as text in both directions.
//
// Page to program: the JSON text {"name": <command name>, "argsJson": <JSON text of the
// arguments object>}, posted by window.__VEZ_NATIVE__.invoke(name, argsJson).
// Program to page: {"ok": true, "value": <result>} or {"ok": false, "error": <error text>}; the
// bridge's script fulfils the page's promise with the value or rejects it with the error text,
// byte for byte.
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace vez {

// The name of the script message handler that carries the calls.
inline constexpr std::string_view kBridgeHandlerName = "vezInvoke";

struct BridgeCall {
  std::string name;
  nlohmann::json args;  // always an object
};

// The call, or the rejection text for a malformed one. Both texts, the message and its argsJson,
// are read as JSON from outside (parse_outside_json): a NUL byte or any text after the value, or
// nesting beyond 64 levels, refuses the call.
//   "The command call is malformed."                                   not the form above
//   "The command name must be a text."                                 name missing or no text
//   "The arguments of command <name> are not the JSON text of an object."
std::expected<BridgeCall, std::string> parse_bridge_message(std::string_view message);

// The reply text for a command's result or error text. Text that is not valid UTF-8 is carried
// with U+FFFD in place of the broken bytes.
std::string bridge_reply_text(const std::expected<nlohmann::ordered_json, std::string>& result);

// The script that defines window.__VEZ_NATIVE__ before the page's own scripts run.
std::string_view bridge_user_script();

}  // namespace vez
