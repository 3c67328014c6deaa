#pragma once
// The page's command bridge: window.__VEZ_NATIVE__.invoke(name, argsJson) in the page, a script
// message handler with reply in the program. Each call goes to the page host (web_view.hpp), which
// checks it (the page's address must be the app's own, the arguments the JSON text of an object)
// and hands it to the CommandHandler on the main thread; its reply settles the page's promise on
// the main thread, whichever thread gave it.
#include "vez/shell/web_view.hpp"

#include <webkit2/webkit2.h>

#include <memory>

namespace vez {

class PageBridge {
 public:
  // Adds the bridge's script and its message handler to `manager`.
  // `host` must outlive the bridge.
  PageBridge(WebKitUserContentManager* manager, const PageHost& host);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // The web view whose page may call commands; calls arriving while there is none are refused.
  void attach(WebKitWebView* view);
  void detach();

 private:
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  void handle(JSCValue* value, WebKitScriptMessageReply* reply);

  WebKitUserContentManager* manager_;
  const PageHost& host_;
  WebKitWebView* view_ = nullptr;
  gulong message_signal_ = 0;
};

}  // namespace vez
