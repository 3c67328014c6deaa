#pragma once
// The main window's web view as a layer of its own, the same on every system.
//
// A web view loads the start page from the embedded page files under the program's own address
// ("vez://app/..."), carries the page's command bridge (window.__VEZ_NATIVE__.invoke) and keeps to
// the navigation rules (navigation_policy.hpp). What it does with what the page sends or asks for
// is the PageHost's (below), shared by every implementation:
//   Linux    WebKitGTK (main_window.hpp, page_scheme.hpp, page_bridge.hpp)
//   Windows  WebView2 is not part of this build (docs/windows.md); StandInWebView
//            (stand_in_web_view.hpp) answers the page's requests and calls through the PageHost
//            without drawing anything.
#include "vez/context/embedded_page_files.hpp"
#include "vez/context/page_serving.hpp"
#include "vez/shell/command_handler.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vez {

class WebView {
 public:
  virtual ~WebView() = default;
  // Loads "vez://app/" followed by the window record's start page path.
  virtual void load_start_page(std::string_view path) = 0;
  // The address of the page shown now; empty before the first load and after close().
  virtual std::string address() const = 0;
  // Ends the page: calls from it are refused from now on.
  virtual void close() = 0;
};

// The reply text for one page call (bridge_reply_text), handed over exactly once.
using BridgeSettle = std::function<void(std::string reply_text)>;

class PageHost {
 public:
  // `open_in_browser` takes the web sites the user follows a link to.
  PageHost(const EmbeddedPageFiles& files, std::shared_ptr<CommandHandler> handler,
           std::function<void(const std::string& uri)> open_in_browser);

  // A request of the web view: the answer from the embedded page files for an address of the
  // program's own page; nothing for any other address.
  std::optional<PageResponse> answer_request(std::string_view uri) const;

  // A navigation of the main frame (or a page's request for a new window): true when the web
  // view may load it; a web site that the user asked for goes to the browser, anything else is
  // refused with a Warn line. The program has one window: no new window is ever allowed.
  bool allow_navigation(std::string_view uri, bool user_gesture, bool new_window) const;

  // One command call from the page shown at `page_address` (the bridge message's text). The
  // call is refused unless the page is the program's own and the message is well formed;
  // otherwise it goes to the command handler. `settle` is called exactly once with the reply
  // text, on whatever thread the handler answers on: the caller hands it to the page on its main
  // thread. A handler that drops its reply unanswered gives "The command ended without an
  // answer."; one that throws gives the generic sentence.
  void dispatch(std::string_view page_address, std::string_view message, BridgeSettle settle) const;

 private:
  const EmbeddedPageFiles& files_;
  std::shared_ptr<CommandHandler> handler_;
  std::function<void(const std::string& uri)> open_in_browser_;
};

// The refusal of a call from another page.
inline constexpr std::string_view kForeignPageRefusal = "Commands can only be called from the program's own page.";

}  // namespace vez
