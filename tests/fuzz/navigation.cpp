// The main window's navigation rules. Input: one byte (bit 0: the user's own gesture), then the
// address. Only "vez://app" with nothing, or "/", "?" or "#" after it, is loaded (scheme without
// case, no user part, no port, no other host); a web site opens in the browser only on the
// user's gesture; everything else is refused. The page's own addresses are app addresses.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "vez/shell/navigation_policy.hpp"

using namespace vez;
using fuzz::check;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The rule for the app's own addresses, written out once more.
bool app_address(std::string_view uri) {
  if (uri.size() < 9 || lower(uri.substr(0, 6)) != "vez://" || uri.substr(6, 3) != "app") return false;
  return uri.size() == 9 || uri[9] == '/' || uri[9] == '?' || uri[9] == '#';
}

// "http:" or "https:", "//" and a host before the first "/", "?" or "#".
bool web_site(std::string_view uri) {
  const std::string l = lower(uri.substr(0, 8));
  std::string_view rest;
  if (l.starts_with("http://")) {
    rest = uri.substr(7);
  } else if (l.starts_with("https://")) {
    rest = uri.substr(8);
  } else {
    return false;
  }
  return !rest.empty() && rest.find_first_of("/?#") != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool gesture = (data[0] & 1) != 0;
  const std::string_view uri = fuzz::as_text(data + 1, size - 1);

  check(is_app_uri(uri) == app_address(uri), "only the app's own scheme and host are the app");
  check(is_web_site_uri(uri) == web_site(uri), "a web site is http or https with a host");
  const NavigationVerdict verdict = classify_navigation(uri, gesture);
  if (app_address(uri)) {
    check(verdict == NavigationVerdict::Load, "the app's own page loads");
  } else if (gesture && web_site(uri)) {
    check(verdict == NavigationVerdict::OpenInBrowser, "a web site the user asked for opens in the browser");
  } else {
    check(verdict == NavigationVerdict::Refuse, "everything else is refused");
  }
  check(is_app_uri(page_uri(uri)), "every page path gives an app address");
  return 0;
}
