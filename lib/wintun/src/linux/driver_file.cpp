#include "vez/wintun/adapter_manager.hpp"

namespace vez {

// Our own driver library over Linux TUN devices (linux_driver/).
std::string_view wintun_driver_file() { return "libwintun.so"; }

}  // namespace vez
