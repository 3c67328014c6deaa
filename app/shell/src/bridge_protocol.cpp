#include "vez/shell/bridge_protocol.hpp"

#include "vez/base/outside_json.hpp"

namespace vez {
namespace {

using nlohmann::json;

template <typename Json>
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The bridge as the page sees it. The posted message and the reply are JSON texts, so the page's
// values cross unchanged and an error text reaches the page exactly as the command gave it (the
// message handler's own rejection would wrap it in an Error). The object cannot be replaced or
// changed by the page's scripts.
constexpr std::string_view kUserScript = R"js((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.vezInvoke;
  if (!channel || window.__VEZ_NATIVE__) return;
  const post = channel.postMessage.bind(channel);
  const textOf = (error) =>
    typeof error === 'string' ? error : (error && error.message) || String(error);
  const bridge = Object.freeze({
    invoke(name, argsJson) {
      let message;
      try {
        message = JSON.stringify({ name, argsJson });
      } catch (error) {
        return Promise.reject(textOf(error));
      }
      return post(message).then(
        (replyText) => {
          const reply = JSON.parse(replyText);
          if (reply.ok) return reply.value;
          throw reply.error;
        },
        (error) => {
          throw textOf(error);
        });
    },
  });
  Object.defineProperty(window, '__VEZ_NATIVE__', {
    value: bridge, writable: false, enumerable: false, configurable: false,
  });
})();
)js";

}  // namespace

std::expected<BridgeCall, std::string> parse_bridge_message(std::string_view message) {
  const auto parsed = parse_outside_json(message);
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string("The command call is malformed."));
  const auto name = parsed->find("name");
  if (name == parsed->end() || !name->is_string()) {
    return std::unexpected(std::string("The command name must be a text."));
  }
  BridgeCall call{name->get<std::string>(), json::object()};
  const std::string refused = "The arguments of command " + call.name + " are not the JSON text of an object.";
  const auto args_text = parsed->find("argsJson");
  if (args_text == parsed->end() || !args_text->is_string()) return std::unexpected(refused);
  auto args = parse_outside_json(args_text->get_ref<const std::string&>());
  if (!args || !args->is_object()) return std::unexpected(refused);
  call.args = std::move(*args);
  return call;
}

std::string bridge_reply_text(const std::expected<nlohmann::ordered_json, std::string>& result) {
  using reply_json = nlohmann::ordered_json;
  if (result) return dump(reply_json{{"ok", true}, {"value", *result}});
  return dump(reply_json{{"ok", false}, {"error", result.error()}});
}

std::string_view bridge_user_script() { return kUserScript; }

}  // namespace vez
