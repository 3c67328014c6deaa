#pragma once
// The program's version: the application context's package version and get_app_version's answer.
#include <string_view>

namespace vez {

inline constexpr std::string_view kAppVersion = "1.0.28";

}  // namespace vez
