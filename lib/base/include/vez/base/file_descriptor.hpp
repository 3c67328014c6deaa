#pragma once
// A system file descriptor with one owner, closed when the owner lets it go.
namespace vez {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  // The descriptor, or -1 when none is held.
  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Closes the held descriptor (its close error is dropped).
  void reset();
  // Hands the descriptor over to the caller, who closes it.
  int release();

 private:
  int fd_ = -1;
};

}  // namespace vez
