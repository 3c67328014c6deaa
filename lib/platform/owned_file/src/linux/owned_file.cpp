/*
 * Reads a whole file, but only if its owner and mode leave no other ordinary user able to choose
 * its content. The file is opened first and judged through the descriptor, so the checks and the
 * reading concern the same file. A failure to open or read gives neither content nor refusal; a
 * refusal carries its reason.
 */
#include "vez/platform/owned_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>

namespace vez::platform {
namespace {

static_assert(std::is_same_v<FileUser, uid_t>);

// Anyone else who could write the file would choose what it says.
std::string refusal_of(const struct stat& st, uid_t user) {
  if (st.st_uid != user && st.st_uid != 0) return fmt::format("it belongs to another user (uid {})", st.st_uid);
  // Mode 0644 passes; 0664 is refused for its group write bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("other users can change it (mode {:04o})", st.st_mode & 07777);
  }
  return {};
}

}  // namespace

FileUser current_file_user() { return ::geteuid(); }

OwnedFileRead read_owned_file(const std::filesystem::path& path, const FileUser& user) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  if (std::string refusal = refusal_of(st, user); !refusal.empty()) {
    ::close(fd);
    return {.content = std::nullopt, .refusal = std::move(refusal)};
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return {};
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // An empty file gives present but empty content, unlike a failure.
  return {.content = std::move(content), .refusal = {}};
}

}  // namespace vez::platform
