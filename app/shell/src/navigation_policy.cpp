/*
 * Sorts an address into one of three verdicts: load it in the program's own page view, hand it to
 * the browser, or refuse it. Both address tests work on the scheme and authority that split_uri
 * cuts out as views into the caller's text, so that text must outlive them. Whatever neither test
 * accepts is refused.
 */
#include "vez/shell/navigation_policy.hpp"

#include <algorithm>
#include <cctype>

namespace vez {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           // std::tolower is undefined for negative values, so a char above 127 goes through
           // unsigned char first.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct SchemeAndAuthority {
  std::string_view scheme;
  std::string_view authority;
  bool has_authority = false;
};

// "scheme:" and, after "//", the authority up to the first "/", "?" or "#".
SchemeAndAuthority split_uri(std::string_view uri) {
  SchemeAndAuthority parts;
  const auto colon = uri.find(':');
  // Without a scheme both address tests fail, as has_authority stays false.
  if (colon == std::string_view::npos || colon == 0) return parts;
  parts.scheme = uri.substr(0, colon);
  std::string_view rest = uri.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    parts.authority = rest.substr(0, rest.find_first_of("/?#"));
    parts.has_authority = true;
  }
  return parts;
}

}  // namespace

std::string page_uri(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string uri;
  uri.append(kPageScheme).append("://").append(kPageHost).append("/").append(path);
  return uri;
}

bool is_app_uri(std::string_view uri) {
  const auto parts = split_uri(uri);
  return parts.has_authority && equals_ignoring_case(parts.scheme, kPageScheme) &&
         parts.authority == kPageHost;
}

bool is_web_site_uri(std::string_view uri) {
  const auto parts = split_uri(uri);
  return parts.has_authority && !parts.authority.empty() &&
         (equals_ignoring_case(parts.scheme, "http") || equals_ignoring_case(parts.scheme, "https"));
}

NavigationVerdict classify_navigation(std::string_view uri, bool user_gesture) {
  if (is_app_uri(uri)) return NavigationVerdict::Load;
  // A web address opens outside only after a user's action; a script's own redirect to it is
  // refused.
  if (user_gesture && is_web_site_uri(uri)) return NavigationVerdict::OpenInBrowser;
  return NavigationVerdict::Refuse;
}

}  // namespace vez
