#include "vez/config/config_file.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <string>

#include <sodium.h>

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

// Why a sealed file did not open is written once per error log, file content and reason: every
// command loads the record again, and the same unopened file would otherwise add an entry per load.
// The digests of what was written are kept; a bounded number, the oldest dropped first.
class UnsealReasonsWritten {
 public:
  // True the first time this error log, content and reason come together (until forgotten).
  bool first_time(const fs::path& error_log_beside, std::span<const std::uint8_t> content, std::string_view reason) {
    Digest digest{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    const std::string beside = error_log_beside.string();
    const auto part = [&](std::span<const std::uint8_t> bytes) {
      const std::uint64_t size = bytes.size();  // sizes keep the parts apart
      crypto_generichash_update(&state, reinterpret_cast<const std::uint8_t*>(&size), sizeof size);
      crypto_generichash_update(&state, bytes.data(), bytes.size());
    };
    part(as_bytes(beside));
    part(content);
    part(as_bytes(reason));
    crypto_generichash_final(&state, digest.data(), digest.size());
    if (std::ranges::find(written_, digest) != written_.end()) return false;
    if (written_.size() == kKept) written_.pop_front();
    written_.push_back(digest);
    return true;
  }

 private:
  using Digest = std::array<std::uint8_t, 32>;
  static constexpr std::size_t kKept = 64;
  std::deque<Digest> written_;
};

UnsealReasonsWritten& unseal_reasons_written() {  // used under the configuration lock
  static UnsealReasonsWritten written;
  return written;
}

bool is_leading_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Seals and writes the record; why sealing failed goes to the error log beside `error_log_beside`.
NetworkResult<void> save_sealed(const fs::path& path, const NodeConfig& config, const ConfigBytesWriter& write_bytes,
                                const fs::path& error_log_beside);

}  // namespace

std::unique_lock<std::recursive_mutex> lock_config() { return std::unique_lock(config_mutex); }

NetworkResult<std::optional<NodeConfig>> load_config_file(const fs::path& path) {
  return load_config_file(path, path, UnsealReport::once);
}

NetworkResult<std::optional<NodeConfig>> load_config_file(const fs::path& path, UnsealReport report) {
  return load_config_file(path, path, report);
}

NetworkResult<std::optional<NodeConfig>> load_config_file(const fs::path& path, const fs::path& error_log_beside) {
  return load_config_file(path, error_log_beside, UnsealReport::once);
}

NetworkResult<std::optional<NodeConfig>> load_config_file(const fs::path& path, const fs::path& error_log_beside,
                                                          UnsealReport report) {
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
    if (report == UnsealReport::once &&
        unseal_reasons_written().first_time(error_log_beside, as_bytes(content.bytes), unsealed.error())) {
      append_error_log(error_log_beside, "load_config_file (unseal)", unsealed.error());
    }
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
