/*
 * Answers two start-up questions: whether an argument asks for a start in the background, and
 * whether developer tools are on. The tools need both a debug build and the variable set to
 * exactly "1".
 */
#include "vez/shell/launch_options.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace vez {

bool starts_in_background(std::span<const std::string> args) {
  return std::ranges::any_of(args, [](const std::string& arg) {
    return arg == kMinimizedSwitch || arg == kBackgroundSwitch;
  });
}

BuildKind this_build() {
#if VEZ_DEBUG_BUILD
  return BuildKind::Debug;
#else
  return BuildKind::Release;
#endif
}

bool developer_tools_wanted(BuildKind build, const char* variable) {
  return build == BuildKind::Debug && variable != nullptr && std::string_view(variable) == "1";
}

bool developer_tools_requested() {
  return developer_tools_wanted(this_build(), std::getenv(std::string(kDeveloperToolsVariable).c_str()));
}

}  // namespace vez
