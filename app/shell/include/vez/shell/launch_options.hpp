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

// The page's web inspector is offered only in a debug build (CMake's Debug configuration), and
// there only when VEZ_DEVTOOLS is "1"; a release build ignores the variable.
inline constexpr std::string_view kDeveloperToolsVariable = "VEZ_DEVTOOLS";
enum class BuildKind { Debug, Release };
BuildKind this_build();
// The rule for a build of `build` kind and the variable's value (nullptr: not set).
bool developer_tools_wanted(BuildKind build, const char* variable);
// The rule for this build and this process's environment.
bool developer_tools_requested();

}  // namespace vez
