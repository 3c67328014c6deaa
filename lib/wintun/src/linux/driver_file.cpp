#include "vez/wintun/adapter_manager.hpp"
#include "../wintun_api.hpp"

namespace vez {

// Our own driver library over Linux TUN devices (linux_driver/).
std::string_view wintun_driver_file() { return "libwintun.so"; }

// Our driver library gives each session a queue of its own.
std::size_t wintun_detail::most_sessions() { return 4; }

}  // namespace vez
