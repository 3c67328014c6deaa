/*
 * Gives the file name of the driver library used on Windows.
 */
#include "vez/wintun/adapter_manager.hpp"

namespace vez {

std::string_view wintun_driver_file() { return "wintun.dll"; }

}  // namespace vez
