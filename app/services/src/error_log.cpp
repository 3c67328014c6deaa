#include "vez/services/error_log.hpp"

#include "vez/services/log_line.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

namespace vez {
namespace {

// The folder that contains `path`; none for an empty path or a root. A bare file name is
// contained in the working folder, which is the empty path.
std::optional<std::filesystem::path> containing_folder(std::filesystem::path path) {
  if (!path.has_filename()) path = path.parent_path();  // "folder/" names "folder"
  if (path.empty() || !path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

}  // namespace

void append_error_log(const std::filesystem::path& path, std::string_view context,
                      std::string_view message) {
  const std::optional<std::filesystem::path> folder = containing_folder(path);
  if (!folder) return;
  const std::filesystem::path file = folder->empty() ? std::filesystem::path("error_log")
                                                     : *folder / "error_log";
  const std::string line =
      format_error_log_line(context, message, std::chrono::system_clock::now());

  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line, so that lines of different threads never interleave.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(fd);
}

std::string internal_error_text(const std::filesystem::path& config_path, std::string_view context,
                                std::string_view error_text) {
  append_error_log(config_path, context, error_text);
  return "An unexpected internal error occurred. Please refer to the log file for details.";
}

}  // namespace vez
