#include "vez/base/file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "vez/base/file_descriptor.hpp"
#include "../replacement_names.hpp"

namespace vez {
namespace {

constexpr std::size_t kFirstReadSize = 4096;

std::error_code last_error() { return {errno, std::system_category()}; }

void wipe(std::string& bytes) { ::explicit_bzero(bytes.data(), bytes.size()); }

// Twice the room, the old buffer wiped: the content never lies in freed memory.
void grow(std::string& buffer) {
  std::string bigger(buffer.size() * 2, '\0');
  std::memcpy(bigger.data(), buffer.data(), buffer.size());
  wipe(buffer);
  buffer.swap(bigger);
}

using replacement_names::folder_of;
using replacement_names::kSuffixLength;

// A temporary name beside `path` that is not likely to be taken.
std::string random_temporary_name(const std::filesystem::path& path) {
  std::array<unsigned char, kSuffixLength> random{};
  std::size_t got = 0;
  while (got < random.size()) {
    const ssize_t n = ::getrandom(random.data() + got, random.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No random source: a name from the clock and the process; a taken one is tried again.
      const auto seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                        (static_cast<std::uint64_t>(::getpid()) << 40);
      for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<unsigned char>(seed >> (8 * i));
      break;
    }
  }
  return replacement_names::temporary_path(path, random).string();
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` still names the file open at `fd`.
bool names_file(const std::string& name, int fd) {
  struct stat named{}, open{};
  return ::lstat(name.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && same_file(named, open);
}

// The lock that marks a temporary file as in use until its rename. A file system without flock
// leaves the file unmarked (and `remove_stale_replacements` then leaves every file there alone).
void mark_in_use(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// One replacement of the file at `path`, by either of the two ways.
class Replacement {
 public:
  Replacement(const std::filesystem::path& path, bool flush) : path_(path), folder_(folder_of(path)), flush_(flush) {}

  // Made without a name, filled, and named once complete. Nothing when the file system cannot
  // make a nameless file or give it a name (the other way is to be taken); else the outcome.
  std::optional<std::error_code> through_nameless_file(mode_t mode, const FileFiller& fill) const {
    FileDescriptor fd(::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (!fd.is_open()) return std::nullopt;  // not on this file system, or the named way fails as well
    mark_in_use(fd.get());
    if (const std::error_code error = fill_and_flush(fd.get(), mode, fill)) return error;
    const std::optional<std::string> temporary = give_name(fd.get());
    if (!temporary) return std::nullopt;
    return rename_into_place(*temporary);  // the lock holds until `fd` closes, after the rename
  }

  // Made under a temporary name from the start.
  std::error_code through_named_file(mode_t mode, const FileFiller& fill) const {
    std::string temporary;
    FileDescriptor fd;
    for (int attempt = 0; attempt < 100; ++attempt) {
      temporary = (folder_ / (replacement_names::prefix_of(path_) + "XXXXXX")).string();
      fd = FileDescriptor(::mkostemp(temporary.data(), O_CLOEXEC));
      if (!fd.is_open()) return last_error();
      mark_in_use(fd.get());
      // Another process's sweep may have taken the file away before it was marked: a new one.
      if (names_file(temporary, fd.get())) break;
    }
    if (const std::error_code error = fill_and_flush(fd.get(), mode, fill)) {
      ::unlink(temporary.c_str());
      return error;
    }
    return rename_into_place(temporary);
  }

 private:
  std::error_code fill_and_flush(int fd, mode_t mode, const FileFiller& fill) const {
    if (::fchmod(fd, mode) != 0) return last_error();
    if (const std::error_code error = fill(fd)) return error;
    if (flush_ && ::fsync(fd) != 0) return last_error();
    return {};
  }

  // Links the nameless file at `fd` under a free temporary name: through /proc (any user), else
  // straight from the descriptor (which needs the right to read through any folder).
  std::optional<std::string> give_name(int fd) const {
    const std::string by_proc = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string temporary = random_temporary_name(path_);
      if (::linkat(AT_FDCWD, by_proc.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) return temporary;
      if (errno == EEXIST) continue;
      if (::linkat(fd, "", AT_FDCWD, temporary.c_str(), AT_EMPTY_PATH) == 0) return temporary;
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    return std::nullopt;
  }

  // The temporary file, complete, takes the place of `path`; then the folder is flushed so that
  // the rename lasts too.
  std::error_code rename_into_place(const std::string& temporary) const {
    if (::rename(temporary.c_str(), path_.c_str()) != 0) {
      const std::error_code error = last_error();
      ::unlink(temporary.c_str());
      return error;
    }
    if (!flush_) return {};
    // Make the rename itself durable; the new content is in place either way.
    FileDescriptor folder_fd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder_fd.is_open()) ::fsync(folder_fd.get());
    return {};
  }

  const std::filesystem::path& path_;
  std::filesystem::path folder_;
  bool flush_;
};

}  // namespace

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path) {
  // Opened without waiting, so that a FIFO is turned down instead of blocking the open.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.is_open()) return std::unexpected(last_error());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::error_code(EISDIR, std::system_category()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::error_code(EINVAL, std::system_category()));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_error());

  // Room for the whole file and the read that finds its end; files that tell no size grow.
  const auto told = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0);
  std::string content(told > 0 ? told + 1 : kFirstReadSize, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) grow(content);
    const ssize_t got = ::read(fd.get(), content.data() + used, content.size() - used);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const std::error_code error = last_error();
      wipe(content);
      return std::unexpected(error);
    }
    used += static_cast<std::size_t>(got);
  }
  content.resize(used);  // the bytes past `used` were never written
  return content;
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<FileDescriptor, std::error_code> open_for_appending(const std::filesystem::path& path, mode_t mode) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
  if (!fd.is_open()) return std::unexpected(last_error());
  return fd;
}

std::error_code append_to_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  auto fd = open_for_appending(path, mode);
  if (!fd) return fd.error();
  std::error_code error = write_all(fd->get(), bytes);
  if (::close(fd->release()) != 0 && !error) error = last_error();
  return error;
}

std::error_code replace_file(const std::filesystem::path& path, mode_t mode, const FileFiller& fill,
                             Durability durability, TemporaryName naming) {
  const Replacement replacement(path, durability == Durability::FlushedToDisk);
  if (naming == TemporaryName::OnceCompleteWherePossible) {
    if (const auto done = replacement.through_nameless_file(mode, fill)) return *done;
  }
  return replacement.through_named_file(mode, fill);
}

std::size_t replacement_names::remove_stale_in(const std::filesystem::path& folder, const NameTest& matches) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return 0;
  std::size_t removed = 0;
  for (const auto& entry : entries) {
    if (!matches(entry.path().filename().native())) continue;
    const std::string name = entry.path().string();
    FileDescriptor fd(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.is_open()) continue;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A writer holds its file until the rename; one that was killed holds nothing any more.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Still the file that was locked (not renamed away and replaced meanwhile).
    if (!names_file(name, fd.get())) continue;
    if (::unlink(name.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace vez
