#include "vez/services/error_log.hpp"

#include "vez/base/file_io.hpp"
#include "vez/services/log_line.hpp"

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

  // One write per line, so that lines of different threads never interleave.
  (void)append_to_file(file, line, 0644);
}

std::string internal_error_text(const std::filesystem::path& config_path, std::string_view context,
                                std::string_view error_text) {
  append_error_log(config_path, context, error_text);
  return std::string(kUnexpectedErrorSentence);
}

}  // namespace vez
