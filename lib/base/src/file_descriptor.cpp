/*
 * Moves ownership by leaving -1 in the source, so that two owners never close the same descriptor.
 */
#include "vez/base/file_descriptor.hpp"

#include <unistd.h>

#include <utility>

namespace vez {

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Moving onto itself must not reach reset(), which would close the descriptor being kept.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int FileDescriptor::release() { return std::exchange(fd_, -1); }

}  // namespace vez
