#pragma once
// What both systems refuse as an environment variable before asking the system.
#include <string_view>

namespace vez::platform {

inline bool acceptable_environment_entry(std::string_view name, std::string_view value) {
  return !name.empty() && name.find_first_of(std::string_view("=\0", 2)) == std::string_view::npos &&
         value.find('\0') == std::string_view::npos;
}

}  // namespace vez::platform
