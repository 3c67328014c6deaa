#include "vez/services/trim_log_file.hpp"

#include "vez/base/file_io.hpp"
#include "vez/base/utf8_text.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vez {
namespace {

// The lines of the text without their endings; a final ending starts no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

// Writes the new content beside the file and renames it over the file, with the file's mode, so
// that a failed write (a full disk) leaves the old content in place.
void replace_content(const std::filesystem::path& path, std::string_view content) {
  std::error_code error;
  const std::filesystem::file_status original = std::filesystem::status(path, error);
  const mode_t mode = error ? 0600 : static_cast<mode_t>(original.permissions() & std::filesystem::perms::mask);
  (void)replace_file(path, content, mode, Durability::WholeForReaders);
}

}  // namespace

void trim_log_file(const std::filesystem::path& path, std::size_t max_lines) {
  const auto content = read_regular_file(path);
  if (!content || !is_valid_utf8(*content)) return;

  const std::vector<std::string_view> lines = split_lines(*content);
  if (lines.size() <= max_lines) return;

  const std::size_t first = lines.size() - max_lines;
  // The kept lines are the file's tail as it stands when they all end in a plain line feed.
  const std::size_t tail_start = static_cast<std::size_t>(lines[first].data() - content->data());
  const std::string_view tail = std::string_view(*content).substr(tail_start);
  if (tail.ends_with('\n') && tail.find('\r') == std::string_view::npos) {
    replace_content(path, tail);
    return;
  }
  std::string kept;
  kept.reserve(content->size());
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i != first) kept.push_back('\n');
    kept.append(lines[i]);
  }
  kept.push_back('\n');
  replace_content(path, kept);
}

void log_trim_job(const std::filesystem::path& path) { trim_log_file(path, kLogFileMaxLines); }

}  // namespace vez
