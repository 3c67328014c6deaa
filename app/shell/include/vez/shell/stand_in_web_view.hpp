#pragma once
// The web view of the Windows build, in place of WebView2 (which this build does not hold,
// docs/windows.md): it keeps to the same interface and rules without drawing a page. Loading the
// start page fetches it through the page host from the embedded page files; a message "from the
// page" goes through the page host's dispatch like a real page's call; navigations are decided
// by its rules. The window shows one line saying that the page view is not part of this build.
#include "vez/shell/web_view.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vez {

class StandInWebView final : public WebView {
 public:
  explicit StandInWebView(const PageHost& host) : host_(host) {}

  void load_start_page(std::string_view path) override;
  std::string address() const override { return address_; }
  void close() override;

  // The start page's answer as the last load got it; nothing before a load and after close().
  const std::optional<PageResponse>& page() const { return page_; }
  // A navigation of the page to `uri`: loaded (the address changes) when the rules allow it.
  bool navigate(std::string_view uri, bool user_gesture, bool new_window = false);
  // A request of the page for a file (its script, its style sheet).
  std::optional<PageResponse> request(std::string_view uri) const { return host_.answer_request(uri); }
  // A bridge message posted by the page shown now; `settle` gets the reply text once, on the main
  // thread.
  void post_from_page(std::string_view message, std::function<void(std::string reply_text)> settle);

 private:
  const PageHost& host_;
  std::string address_;
  std::optional<PageResponse> page_;
};

}  // namespace vez
