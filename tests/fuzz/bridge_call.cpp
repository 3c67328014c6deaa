// The page's command calls, as the bridge's script posts them: {"name": <text>, "argsJson": <the
// JSON text of the arguments object>}. A call taken has a name and an object of arguments that is
// the whole of its JSON text (no NUL, nothing after the object); a reply carries the command's
// value, or its error text, so that the page reads back exactly that.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "vez/base/utf8_text.hpp"
#include "vez/shell/bridge_protocol.hpp"

using namespace vez;
using fuzz::check;
using nlohmann::json;

namespace {

// The reply as the page's script reads it.
json read_reply(const std::string& reply) {
  check(reply.find('\0') == std::string::npos, "a reply holds no raw NUL");
  const json parsed = json::parse(reply, nullptr, false);
  check(!parsed.is_discarded() && parsed.is_object() && parsed.contains("ok"), "a reply is the page's JSON object");
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message = fuzz::as_text(data, size);
  const auto call = parse_bridge_message(message);
  if (!call) {
    check(call.error() == "The command call is malformed." || call.error() == "The command name must be a text." ||
              (call.error().starts_with("The arguments of command ") &&
               call.error().ends_with(" are not the JSON text of an object.")),
          "a refused call gets one of the three refusals");
    const json reply = read_reply(bridge_reply_text(std::unexpected(call.error())));
    check(reply["ok"] == false, "a refusal rejects the page's promise");
    if (is_valid_utf8(call.error())) check(reply["error"] == call.error(), "the page reads the refusal unchanged");
    return 0;
  }

  // JSON text has no room for a raw NUL (it is neither white space nor allowed in a string), so a
  // call taken has none, in the message or in its arguments text: nothing can hide behind one.
  check(message.find('\0') == std::string_view::npos, "a call taken holds no NUL");
  const json outer = json::parse(message, nullptr, false);
  check(outer.is_object() && outer.contains("argsJson") && outer["argsJson"].is_string(), "the call has argsJson");
  const std::string& args_text = outer["argsJson"].get_ref<const std::string&>();
  check(args_text.find('\0') == std::string::npos, "the arguments text taken holds no NUL");
  check(call->args.is_object(), "the arguments are an object");
  check(outer["name"] == call->name, "the name is the call's");
  check(json::parse(call->args.dump(-1, ' ', false, json::error_handler_t::replace), nullptr, false) == call->args,
        "the arguments survive being written and read again");

  // The arguments sent back as a command's value reach the page as the same value.
  const auto value = nlohmann::ordered_json::parse(call->args.dump(), nullptr, false);
  const json reply = read_reply(bridge_reply_text(value));
  check(reply["ok"] == true && reply["value"] == call->args, "a value reaches the page unchanged");
  const json refused = read_reply(bridge_reply_text(std::unexpected(call->name)));
  if (is_valid_utf8(call->name)) check(refused["error"] == call->name, "an error text reaches the page unchanged");
  return 0;
}
