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

bool developer_tools_requested() {
  const char* value = std::getenv(std::string(kDeveloperToolsVariable).c_str());
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace vez
