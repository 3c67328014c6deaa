#include "vez/config/config_file.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "vez/config/config_json.hpp"
#include "vez/platform/data_protection.hpp"

namespace vez {
namespace {

namespace fs = std::filesystem;

std::recursive_mutex config_mutex;

std::string system_text(int error) { return std::system_category().message(error); }

// Bytes that hold the secret key in clear: wiped when they go.
template <typename Bytes>
struct Wiped {
  Bytes bytes;
  Wiped() = default;
  explicit Wiped(Bytes b) : bytes(std::move(b)) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads the whole file; the errno of the failing call otherwise.
std::expected<std::vector<std::uint8_t>, int> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::vector<std::uint8_t> content;
  std::array<std::uint8_t, 8192> chunk{};
  while (true) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      sodium_memzero(chunk.data(), chunk.size());
      if (!content.empty()) sodium_memzero(content.data(), content.size());
      return std::unexpected(error);
    }
    if (n == 0) break;
    content.insert(content.end(), chunk.begin(), chunk.begin() + n);
  }
  ::close(fd);
  sodium_memzero(chunk.data(), chunk.size());
  return content;
}

// Replaces the file at `path` with `bytes` in one step: a mode-0600 temporary file beside it is
// written, flushed to disk and renamed over it. On failure the temporary file is removed and the
// old file is untouched. The error is the system's text.
std::expected<void, std::string> replace_file(const fs::path& path, std::span<const std::uint8_t> bytes,
                                              const ConfigBytesWriter& write_bytes) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string temp = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_text(errno));
  auto fail = [&](int error) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(system_text(error));
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  if (std::error_code written = write_bytes(fd, bytes)) return fail(written.value());
  if (::fsync(fd) != 0) return fail(errno);
  int closing = ::close(fd);
  fd = -1;
  if (closing != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; the new content is in place either way.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

bool is_leading_blank(std::uint8_t c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

std::unique_lock<std::recursive_mutex> lock_config() { return std::unique_lock(config_mutex); }

NetworkResult<std::optional<NodeConfig>> load_config_file(const fs::path& path) {
  auto lock = lock_config();  // a plain-JSON file is read and sealed in one step

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<NodeConfig>{};

  auto read = read_whole_file(path);
  if (!read) {
    return std::unexpected(
        NetworkError(NetworkError::ReceiveError, "Failed to read config: " + system_text(read.error())));
  }
  Wiped content(std::move(*read));
  if (content.bytes.empty()) return std::optional<NodeConfig>{};

  auto first = std::find_if_not(content.bytes.begin(), content.bytes.end(), is_leading_blank);
  if (first != content.bytes.end() && *first == '{') {
    auto config = read_config_json(as_text(content.bytes));
    if (!config) {
      return std::unexpected(NetworkError(NetworkError::ReceiveError, "Failed to parse config: " + config.error()));
    }
    // Seal it now; should that fail, the next load tries again.
    (void)save_config_file(path, *config);
    return std::optional<NodeConfig>(std::move(*config));
  }

  auto unsealed = platform::UserDataProtection().unprotect(content.bytes);
  if (!unsealed) {
    return std::unexpected(NetworkError(NetworkError::ReceiveError, "Failed to decrypt configuration file via DPAPI"));
  }
  Wiped plain(std::move(*unsealed));
  auto config = read_config_json(as_text(plain.bytes));
  if (!config)
    return std::unexpected(NetworkError(NetworkError::ReceiveError, "Failed to parse config: " + config.error()));
  return std::optional<NodeConfig>(std::move(*config));
}

NetworkResult<void> save_config_file(const fs::path& path, const NodeConfig& config) {
  return save_config_file(path, config, write_all);
}

NetworkResult<void> save_config_file(const fs::path& path, const NodeConfig& config,
                                     const ConfigBytesWriter& write_bytes) {
  auto lock = lock_config();

  auto written = write_config_json(config);
  if (!written)
    return std::unexpected(NetworkError(NetworkError::SendError, "Failed to serialize config: " + written.error()));
  Wiped json(std::move(*written));

  auto sealed = platform::UserDataProtection().protect(as_bytes(json.bytes));
  if (!sealed)
    return std::unexpected(NetworkError(NetworkError::SendError, "Failed to encrypt configuration file via DPAPI"));

  if (auto replaced = replace_file(path, *sealed, write_bytes); !replaced) {
    return std::unexpected(NetworkError(NetworkError::SendError, "Failed to write config: " + replaced.error()));
  }
  return {};
}

}  // namespace vez
