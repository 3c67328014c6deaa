#pragma once
// Which addresses the main window's web view may load, and which the page may call commands from.
// The page is served on the program's own scheme ("vez://app/..."); nothing else is ever loaded
// into the window. A link that the user follows to a web site opens in the user's browser.
#include <string>
#include <string_view>

namespace vez {

inline constexpr std::string_view kPageScheme = "vez";
inline constexpr std::string_view kPageHost = "app";

// "vez://app/" followed by the window record's path ("index.html" gives "vez://app/index.html").
std::string page_uri(std::string_view path);

// True for "vez://app" followed by nothing, or by "/", "?" or "#" and anything after it (the
// scheme compared without case). No user part, no port and no other host.
bool is_app_uri(std::string_view uri);

// True for an "http:" or "https:" address with a host (the scheme compared without case).
bool is_web_site_uri(std::string_view uri);

enum class NavigationVerdict {
  Load,           // the app's own page
  OpenInBrowser,  // a web site the user asked for: handed to the user's browser
  Refuse,         // anything else
};

// `user_gesture`: the navigation comes from the user's own click (or key).
NavigationVerdict classify_navigation(std::string_view uri, bool user_gesture);

}  // namespace vez
