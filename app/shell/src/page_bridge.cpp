#include "vez/shell/page_bridge.hpp"

#include "vez/shell/bridge_protocol.hpp"
#include "vez/shell/main_thread.hpp"

#include <string>

namespace vez {

PageBridge::PageBridge(WebKitUserContentManager* manager, const PageHost& host)
    : manager_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager))), host_(host) {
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
  // The page host settles the call once, on whichever thread the command answered; the reply
  // goes back to the page on the main thread.
  BridgeSettle settle = [reply = webkit_script_message_reply_ref(reply),
                         context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))](std::string text) {
    run_on_main_thread([reply, context, text = std::move(text)] {
      JSCValue* answer = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };

  const char* address = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  // Taken with its length: a NUL inside the text must reach the parser, not end the text early.
  // A message that is no text is malformed, as the empty one is.
  GBytes* bytes = jsc_value_is_string(value) ? jsc_value_to_string_as_bytes(value) : nullptr;
  gsize size = 0;
  const auto* data = bytes != nullptr ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  host_.dispatch(address != nullptr ? std::string_view(address) : std::string_view(),
                 data != nullptr ? std::string_view(data, size) : std::string_view(), std::move(settle));
  if (bytes != nullptr) g_bytes_unref(bytes);
}

}  // namespace vez
