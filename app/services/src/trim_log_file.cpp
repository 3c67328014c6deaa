#include "vez/services/trim_log_file.hpp"

#include "vez/services/utf8_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vez {
namespace {

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Read straight into the string, sized by the file (it may still grow while it is read).
  struct stat status{};
  std::string content;
  content.resize(::fstat(fd, &status) == 0 && status.st_size > 0 ? static_cast<std::size_t>(status.st_size) + 4096
                                                                   : 65536);
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) content.resize(content.size() * 2);
    const ssize_t got = ::read(fd, content.data() + filled, content.size() - filled);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;  // a folder of that name, an input/output error
    }
    filled += static_cast<std::size_t>(got);
  }
  content.resize(filled);
  ::close(fd);
  return content;
}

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

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Writes the new content beside the file and renames it over the file, so that a failed write
// (a full disk) leaves the old content in place.
void replace_content(const std::filesystem::path& path, std::string_view content) {
  std::string temporary = path.string() + ".trim-XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return;
  struct stat original{};
  if (::stat(path.c_str(), &original) == 0) ::fchmod(fd, original.st_mode & 07777);
  const bool written = write_all(fd, content);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
  }
}

}  // namespace

void trim_log_file(const std::filesystem::path& path, std::size_t max_lines) {
  const std::optional<std::string> content = read_whole(path);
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

}  // namespace vez
