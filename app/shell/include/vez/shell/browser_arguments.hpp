#pragma once
// WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS, the web view switches that the program's entry settles
// before the shell starts. The Windows web view reads the variable; WebKitGTK does not, so here it
// only keeps the same value for the processes the program starts.
#include <optional>
#include <string>
#include <string_view>

namespace vez {

inline constexpr std::string_view kBrowserArgumentsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr std::string_view kDefaultBrowserArguments =
    "--edge-webview-unique-window-class --disable-logging --log-level=3";
inline constexpr std::string_view kBrowserArgumentsMarker = "--edge-webview-unique-window-class";

// The new value for the variable, or nothing to leave it as it is. `current` is the variable's
// value when it is set with valid UTF-8 (otherwise nothing, which counts as empty): empty gives the
// default switches; a value without the marker gets one blank and the default switches appended.
std::optional<std::string> browser_arguments(const std::optional<std::string>& current);

// Reads the variable, applies browser_arguments and sets it for this process.
void prepare_browser_arguments();

}  // namespace vez
