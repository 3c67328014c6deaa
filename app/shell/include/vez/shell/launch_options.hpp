#pragma once
// What the command line asks of the desktop shell.
#include <span>
#include <string>
#include <string_view>

namespace vez {

inline constexpr std::string_view kMinimizedSwitch = "--minimized";
inline constexpr std::string_view kBackgroundSwitch = "--background";

// True when any argument (the program path included) is exactly "--minimized" or
// "--background": the window stays hidden and only the tray icon shows.
bool starts_in_background(std::span<const std::string> args);

// The page's web inspector is offered only when VEZ_DEVTOOLS is "1".
inline constexpr std::string_view kDeveloperToolsVariable = "VEZ_DEVTOOLS";
bool developer_tools_requested();

}  // namespace vez
