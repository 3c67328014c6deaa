#include "vez/config/config_file.hpp"

#include <algorithm>
#include <string>

#include "vez/base/file_io.hpp"
#include "vez/config/config_json.hpp"
#include "vez/crypto/secret_bytes.hpp"
#include "vez/platform/data_protection.hpp"
#include "vez/services/error_log.hpp"

namespace vez {
namespace {

namespace fs = std::filesystem;

std::recursive_mutex config_mutex;

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The file's own writer: every byte, or the system error.
std::error_code write_every_byte(int fd, std::span<const std::uint8_t> bytes) { return write_all(fd, bytes); }

bool is_leading_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Seals and writes the record; why sealing failed goes to the error log beside `error_log_beside`.
NetworkResult<void> save_sealed(const fs::path& path, const NodeConfig& config, const ConfigBytesWriter& write_bytes,
                                const fs::path& error_log_beside);

}  // namespace

std::unique_lock<std::recursive_mutex> lock_config() { return std::unique_lock(config_mutex); }

NetworkResult<std::optional<NodeConfig>> load_config_file(const fs::path& path) { return load_config_file(path, path); }

NetworkResult<std::optional<NodeConfig>> load_config_file(const fs::path& path, const fs::path& error_log_beside) {
  auto lock = lock_config();  // a plain-JSON file is read and sealed in one step

  std::error_code missing;
  (void)fs::status(path, missing);
  if (missing) return std::optional<NodeConfig>{};

  auto read = read_regular_file(path);
  if (!read) {
    return std::unexpected(
        NetworkError(NetworkError::ReceiveError, "Failed to read config: " + read.error().message()));
  }
  WipedBytes content(std::move(*read));  // the record in clear, the secret key in it
  if (content.bytes.empty()) return std::optional<NodeConfig>{};

  auto first = std::find_if_not(content.bytes.begin(), content.bytes.end(), is_leading_blank);
  if (first != content.bytes.end() && *first == '{') {
    auto config = read_config_json(content.bytes);
    if (!config) {
      return std::unexpected(NetworkError(NetworkError::ReceiveError, "Failed to parse config: " + config.error()));
    }
    // Seal it now; should that fail, the next load tries again.
    (void)save_sealed(path, *config, write_every_byte, error_log_beside);
    return std::optional<NodeConfig>(std::move(*config));
  }

  auto unsealed = platform::UserDataProtection().unprotect(as_bytes(content.bytes));
  if (!unsealed) {
    // The user's sentence stays the same whatever the cause; the error log says which it was.
    append_error_log(error_log_beside, "load_config_file (unseal)", unsealed.error());
    return std::unexpected(NetworkError(NetworkError::ReceiveError, "Failed to decrypt configuration file via DPAPI"));
  }
  WipedBytes plain(std::move(*unsealed));
  auto config = read_config_json(as_text(plain.bytes));
  if (!config)
    return std::unexpected(NetworkError(NetworkError::ReceiveError, "Failed to parse config: " + config.error()));
  return std::optional<NodeConfig>(std::move(*config));
}

NetworkResult<void> save_config_file(const fs::path& path, const NodeConfig& config) {
  return save_sealed(path, config, write_every_byte, path);
}

NetworkResult<void> save_config_file(const fs::path& path, const NodeConfig& config,
                                     const ConfigBytesWriter& write_bytes) {
  return save_sealed(path, config, write_bytes, path);
}

namespace {

NetworkResult<void> save_sealed(const fs::path& path, const NodeConfig& config, const ConfigBytesWriter& write_bytes,
                                const fs::path& error_log_beside) {
  auto lock = lock_config();

  auto written = write_config_json(config);
  if (!written)
    return std::unexpected(NetworkError(NetworkError::SendError, "Failed to serialize config: " + written.error()));
  WipedBytes json(std::move(*written));

  auto sealed = platform::UserDataProtection().protect(as_bytes(json.bytes));
  if (!sealed) {
    append_error_log(error_log_beside, "save_config_file (seal)", sealed.error());
    return std::unexpected(NetworkError(NetworkError::SendError, "Failed to encrypt configuration file via DPAPI"));
  }

  // Private to this user: mode 0600.
  const auto fill = [&](int fd) { return write_bytes(fd, *sealed); };
  if (const std::error_code replaced = replace_file(path, 0600, fill)) {
    return std::unexpected(NetworkError(NetworkError::SendError, "Failed to write config: " + replaced.message()));
  }
  return {};
}

}  // namespace
}  // namespace vez
