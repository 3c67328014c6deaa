#include "vez/shell/page_bridge.hpp"

#include "vez/logging/log.hpp"
#include "vez/services/error_log.hpp"
#include "vez/shell/bridge_protocol.hpp"
#include "vez/shell/main_thread.hpp"
#include "vez/shell/navigation_policy.hpp"

#include <atomic>
#include <exception>
#include <string>

namespace vez {
namespace {

constexpr std::string_view kLogTarget = "shell::page_bridge";

// One page call waiting for its answer. Every copy of the InvokeReply shares it; the first answer
// settles the call, later ones are ignored, and a call left without an answer when the last copy
// goes is rejected. The reply objects are touched only on the main thread.
class PendingCall {
 public:
  PendingCall(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}

  ~PendingCall() {
    settle(std::unexpected(std::string("The command ended without an answer.")));
  }

  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  void settle(const InvokeResult& result) {
    if (settled_.exchange(true)) return;
    std::string text = bridge_reply_text(result);
    run_on_main_thread([reply = reply_, context = context_, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  std::atomic<bool> settled_{false};
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

}  // namespace

PageBridge::PageBridge(WebKitUserContentManager* manager, std::shared_ptr<CommandHandler> handler)
    : manager_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager))), handler_(std::move(handler)) {
  const std::string name(kBridgeHandlerName);
  const std::string signal = "script-message-with-reply-received::" + name;
  message_signal_ = g_signal_connect(manager_, signal.c_str(), G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_, name.c_str(), nullptr);

  const std::string source(bridge_user_script());
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                    nullptr, nullptr);
  webkit_user_content_manager_add_script(manager_, script);
  webkit_user_script_unref(script);
}

PageBridge::~PageBridge() {
  g_signal_handler_disconnect(manager_, message_signal_);
  const std::string name(kBridgeHandlerName);
  webkit_user_content_manager_unregister_script_message_handler(manager_, name.c_str());
  g_object_unref(manager_);
}

void PageBridge::attach(WebKitWebView* view) { view_ = view; }
void PageBridge::detach() { view_ = nullptr; }

gboolean PageBridge::on_message(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<PageBridge*>(self)->handle(value, reply);
  return TRUE;
}

void PageBridge::handle(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingCall>(reply, jsc_value_get_context(value));

  const char* address = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  if (address == nullptr || !is_app_uri(address)) {
    log::warn(kLogTarget, "Refused a command call from a page that is not the program's own: {}",
              address != nullptr ? address : "(none)");
    pending->settle(std::unexpected(std::string("Commands can only be called from the program's own page.")));
    return;
  }
  if (!jsc_value_is_string(value)) {
    pending->settle(std::unexpected(std::string("The command call is malformed.")));
    return;
  }
  // Taken with its length: a NUL inside the text must reach the parser, not end the text early.
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* data = bytes != nullptr ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  auto call = parse_bridge_message(data != nullptr ? std::string_view(data, size) : std::string_view());
  if (bytes != nullptr) g_bytes_unref(bytes);
  if (!call) {
    pending->settle(std::unexpected(std::move(call.error())));
    return;
  }

  try {
    handler_->invoke(call->name, call->args, [pending](InvokeResult result) { pending->settle(result); });
  } catch (const std::exception& error) {
    log::error(kLogTarget, "Command {} failed: {}", call->name, error.what());
    pending->settle(std::unexpected(std::string(kUnexpectedErrorSentence)));
  }
}

}  // namespace vez
