#pragma once
// The driver library's fourteen functions, resolved once per library file for the program's run.
#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>

#include "vez/platform/driver_library.hpp"
#include "vez/wintun/wintun_abi.h"

namespace vez::wintun_detail {

// The sessions one adapter may have at once that read apart: each system's driver tells
// (driver_file.cpp).
std::size_t most_sessions();

struct WintunApi {
  std::shared_ptr<platform::DriverLibrary> library;
  WINTUN_CREATE_ADAPTER_FUNC create_adapter = nullptr;
  WINTUN_CLOSE_ADAPTER_FUNC close_adapter = nullptr;
  WINTUN_OPEN_ADAPTER_FUNC open_adapter = nullptr;
  WINTUN_GET_ADAPTER_LUID_FUNC get_adapter_luid = nullptr;
  WINTUN_GET_RUNNING_DRIVER_VERSION_FUNC get_running_driver_version = nullptr;
  WINTUN_DELETE_DRIVER_FUNC delete_driver = nullptr;
  WINTUN_SET_LOGGER_FUNC set_logger = nullptr;
  WINTUN_START_SESSION_FUNC start_session = nullptr;
  WINTUN_END_SESSION_FUNC end_session = nullptr;
  WINTUN_GET_READ_WAIT_EVENT_FUNC get_read_wait_event = nullptr;
  WINTUN_RECEIVE_PACKET_FUNC receive_packet = nullptr;
  WINTUN_RELEASE_RECEIVE_PACKET_FUNC release_receive_packet = nullptr;
  WINTUN_ALLOCATE_SEND_PACKET_FUNC allocate_send_packet = nullptr;
  WINTUN_SEND_PACKET_FUNC send_packet = nullptr;

  // The library's functions; the first load of a file also installs the logger that forwards the
  // driver's messages into the program's log. Loaded libraries stay loaded.
  static std::expected<std::shared_ptr<const WintunApi>, platform::LibraryError> load(std::string_view file);
};

}  // namespace vez::wintun_detail
