/*
 * Keeps the state of a page view without drawing one: the current address and the host's answer
 * for it. Page messages go to the host with that address as their sender.
 */
#include "vez/shell/stand_in_web_view.hpp"

#include "vez/shell/main_thread.hpp"
#include "vez/shell/navigation_policy.hpp"

#include <memory>

namespace vez {

void StandInWebView::load_start_page(std::string_view path) {
  address_ = page_uri(path);
  page_ = host_.answer_request(address_);
}

// With the address empty, PageHost::dispatch refuses later messages as coming from a foreign page.
void StandInWebView::close() {
  address_.clear();
  page_.reset();
}

bool StandInWebView::navigate(std::string_view uri, bool user_gesture, bool new_window) {
  // A refused navigation leaves the address and page as they were.
  if (!host_.allow_navigation(uri, user_gesture, new_window)) return false;
  address_ = std::string(uri);
  page_ = host_.answer_request(address_);
  return true;
}

void StandInWebView::post_from_page(std::string_view message, std::function<void(std::string reply_text)> settle) {
  auto shared = std::make_shared<std::function<void(std::string)>>(std::move(settle));
  host_.dispatch(address_, message, [shared](std::string text) {
    run_on_main_thread([shared, text = std::move(text)] { (*shared)(text); });
  });
}

}  // namespace vez
