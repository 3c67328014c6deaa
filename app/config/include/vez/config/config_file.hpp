#pragma once
// The protected configuration file: the compact JSON of NodeConfig sealed for the current user,
// nothing before or after it. A file whose first byte other than tab, line feed, form feed,
// carriage return and blank is "{" still holds plain JSON; loading it seals it on the spot.
//
// Writes replace the file in one step (a private temporary file beside it, flushed to disk,
// renamed over it), so a failed save always leaves the previous file as it was. The temporary file
// has no name until it is complete where the file system allows it, so a save that is killed
// leaves no copy of the sealed record behind; elsewhere the program's start removes such copies.
//
// One process-wide lock guards the file. Both operations take it, and every sequence that loads
// the record, changes it and saves it back runs inside `with_config_lock`, so that two writers
// (a settings command and a session task) never drop each other's change. The lock is recursive:
// the operations may be called inside `with_config_lock`. Hold it only around file work, never
// across a co_await. It is the innermost lock: take no other lock while holding it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>

#include "vez/config/node_config.hpp"
#include "vez/domain/errors.hpp"

namespace vez {

// The configuration file's name in the app data folder.
inline constexpr const char* kConfigFileName = "vizara-vez-config.json";

// The record; none when nothing is stored yet (no file, or an empty one); or a ReceiveError
// carrying "Failed to read config: {}", "Failed to decrypt configuration file via DPAPI" or
// "Failed to parse config: {}". Writes the file only to seal a plain-JSON one. Why a sealed file
// did not open (no key file, a key of the wrong size or of another user, changed bytes) goes to
// the error log beside it under "load_config_file (unseal)", once per file content and reason in
// a run of the program: later loads of the same unopened file add no entry.
NetworkResult<std::optional<NodeConfig>> load_config_file(const std::filesystem::path& path);

// Whether a load writes why a sealed file did not open: `once` as above; `never` for the settings
// getters, which answer their defaults and report nothing.
enum class UnsealReport { once, never };
NetworkResult<std::optional<NodeConfig>> load_config_file(const std::filesystem::path& path, UnsealReport report);
// The same for a file that is not the configuration file itself (a legacy copy being moved in):
// the error log is the one beside `error_log_beside`, the configuration file.
NetworkResult<std::optional<NodeConfig>> load_config_file(const std::filesystem::path& path,
                                                          const std::filesystem::path& error_log_beside);
NetworkResult<std::optional<NodeConfig>> load_config_file(const std::filesystem::path& path,
                                                          const std::filesystem::path& error_log_beside,
                                                          UnsealReport report);

// Seals and writes the whole record; a SendError carrying "Failed to serialize config: {}",
// "Failed to encrypt configuration file via DPAPI" or "Failed to write config: {}". Why sealing
// failed goes to the error log beside the file under "save_config_file (seal)".
NetworkResult<void> save_config_file(const std::filesystem::path& path, const NodeConfig& config);

// The step that puts the sealed bytes into the open temporary file. Tests replace it to make the
// write fail part-way; it returns the system error, or none when all bytes are written.
using ConfigBytesWriter = std::function<std::error_code(int fd, std::span<const std::uint8_t> bytes)>;
NetworkResult<void> save_config_file(const std::filesystem::path& path, const NodeConfig& config,
                                     const ConfigBytesWriter& write_bytes);

// The process-wide configuration lock.
std::unique_lock<std::recursive_mutex> lock_config();

// Runs `body` with the configuration lock held and returns what it returns.
template <typename Body>
decltype(auto) with_config_lock(Body&& body) {
  auto lock = lock_config();
  return std::forward<Body>(body)();
}

}  // namespace vez
