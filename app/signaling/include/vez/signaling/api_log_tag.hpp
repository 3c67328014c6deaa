#pragma once
// The prefix of the request log lines of the join and of the peer synchronisation:
// "[API] --> POST {url}", "[API] <-- POST {url} status=200 OK", "[API] <-- POST {url} failed: {why}".
#include <string_view>

namespace vez {

inline constexpr std::string_view api_log_tag = "[API] ";

}  // namespace vez
