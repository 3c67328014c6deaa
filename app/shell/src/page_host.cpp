#include "vez/shell/web_view.hpp"

#include "vez/logging/log.hpp"
#include "vez/services/error_log.hpp"
#include "vez/shell/bridge_protocol.hpp"
#include "vez/shell/navigation_policy.hpp"

#include <atomic>
#include <exception>
#include <string>

namespace vez {
namespace {

constexpr std::string_view kLogTarget = "shell::page_bridge";

// One page call waiting for its answer. Every copy of the InvokeReply shares it; the first answer
// settles the call, later ones are ignored, and a call left without an answer when the last copy
// goes is rejected.
class PendingCall {
 public:
  explicit PendingCall(BridgeSettle settle) : settle_(std::move(settle)) {}
  ~PendingCall() { settle(std::unexpected(std::string("The command ended without an answer."))); }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  void settle(const InvokeResult& result) {
    if (settled_.exchange(true)) return;
    settle_(bridge_reply_text(result));
  }

 private:
  std::atomic<bool> settled_{false};
  BridgeSettle settle_;
};

// The path part of an address of the program's own page ("vez://app/assets/x.js?v#top" gives
// "/assets/x.js").
std::string_view app_uri_path(std::string_view uri) {
  std::string_view rest = uri.substr(kPageScheme.size() + 3 + kPageHost.size());
  const auto end = rest.find_first_of("?#");
  return end == std::string_view::npos ? rest : rest.substr(0, end);
}

}  // namespace

PageHost::PageHost(const EmbeddedPageFiles& files, std::shared_ptr<CommandHandler> handler,
                   std::function<void(const std::string& uri)> open_in_browser)
    : files_(files), handler_(std::move(handler)), open_in_browser_(std::move(open_in_browser)) {}

std::optional<PageResponse> PageHost::answer_request(std::string_view uri) const {
  if (!is_app_uri(uri)) return std::nullopt;
  return serve_page_request(files_, app_uri_path(uri));
}

bool PageHost::allow_navigation(std::string_view uri, bool user_gesture, bool new_window) const {
  switch (classify_navigation(uri, user_gesture)) {
    case NavigationVerdict::Load:
      return !new_window;  // the program has one window: no second one, even for its own page
    case NavigationVerdict::OpenInBrowser:
      if (open_in_browser_) open_in_browser_(std::string(uri));
      return false;
    case NavigationVerdict::Refuse:
      log::warn("shell::main_window", "Refused to load {}", uri);
      return false;
  }
  return false;
}

void PageHost::dispatch(std::string_view page_address, std::string_view message, BridgeSettle settle) const {
  auto pending = std::make_shared<PendingCall>(std::move(settle));
  if (page_address.empty() || !is_app_uri(page_address)) {
    log::warn(kLogTarget, "Refused a command call from a page that is not the program's own: {}",
              page_address.empty() ? std::string_view("(none)") : page_address);
    pending->settle(std::unexpected(std::string(kForeignPageRefusal)));
    return;
  }
  auto call = parse_bridge_message(message);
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
