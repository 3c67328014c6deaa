#include "vez/wintun/adapter_manager.hpp"
#include "../wintun_api.hpp"

namespace vez {

std::string_view wintun_driver_file() { return "wintun.dll"; }

// Wintun has one ring per adapter: more sessions would only share it.
std::size_t wintun_detail::most_sessions() { return 1; }

}  // namespace vez
