#pragma once
// The program's version: the application context's package version and get_app_version's answer;
// and its identifier (reverse-domain), the name of its app data folder.
#include <string_view>

namespace vez {

inline constexpr std::string_view kAppVersion = "1.0.28";
inline constexpr std::string_view kAppIdentifier = "com.vizara.vez";

}  // namespace vez
