#include "vez/services/error_log.hpp"

#include "vez/base/file_io.hpp"
#include "vez/base/utf8_text.hpp"
#include "vez/services/log_line.hpp"
#include "vez/services/trim_log_file.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vez {
namespace {

constexpr std::uint64_t kTrimEvery = 100;

// Appends and the cuts between them, one at a time (a cut rewrites the whole file: an append
// made between its read and its rewrite would be lost).
struct ErrorLogWrites {
  std::mutex lock;
  std::uint64_t appends = 0;  // since start, in every error log of the process
};

ErrorLogWrites& error_log_writes() {
  static ErrorLogWrites writes;
  return writes;
}

// The bytes as UTF-8 text: a line that is not would keep the file from ever being cut.
std::string as_text(std::string_view bytes) {
  return is_valid_utf8(bytes) ? std::string(bytes) : decode_utf8_lossy(bytes);
}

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
      format_error_log_line(as_text(context), as_text(message), std::chrono::system_clock::now());

  // One write per line, so that lines of different threads never interleave.
  ErrorLogWrites& writes = error_log_writes();
  std::lock_guard lock(writes.lock);
  (void)append_to_file(file, line, 0644);
  if (writes.appends++ % kTrimEvery == 0) trim_log_file(file, kErrorLogMaxLines);
}

std::string quoted_body(std::string_view body) {
  if (body.size() <= kQuotedBodyLimit) return std::string(body);
  std::size_t cut = kQuotedBodyLimit;
  // Back to the start of the character that the limit falls into.
  for (std::size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80; ++back) {
    --cut;
  }
  return fmt::format("{} [... {} more bytes]", body.substr(0, cut), body.size() - cut);
}

std::string internal_error_text(const std::filesystem::path& config_path, std::string_view context,
                                std::string_view error_text) {
  append_error_log(config_path, context, error_text);
  return std::string(kUnexpectedErrorSentence);
}

}  // namespace vez
