#include "vez/base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vez/base/file_descriptor.hpp"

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

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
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

std::error_code append_to_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
  if (!fd.is_open()) return last_error();
  std::error_code error = write_all(fd.get(), bytes);
  if (::close(fd.release()) != 0 && !error) error = last_error();
  return error;
}

std::error_code replace_file(const std::filesystem::path& path, mode_t mode, const FileFiller& fill,
                             Durability durability) {
  const bool flush = durability == Durability::FlushedToDisk;
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::string temporary = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.is_open()) return last_error();

  std::error_code error;
  if (::fchmod(fd.get(), mode) != 0) error = last_error();
  if (!error) error = fill(fd.get());
  if (!error && flush && ::fsync(fd.get()) != 0) error = last_error();
  if (::close(fd.release()) != 0 && !error) error = last_error();
  if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = last_error();
  if (error) {
    ::unlink(temporary.c_str());
    return error;
  }
  if (!flush) return {};
  // Make the rename itself durable; the new content is in place either way.
  FileDescriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd.is_open()) ::fsync(folder_fd.get());
  return {};
}

std::error_code replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode,
                             Durability durability) {
  return replace_file(path, mode, [content](int fd) { return write_all(fd, content); }, durability);
}

}  // namespace vez
