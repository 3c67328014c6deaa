#pragma once
// What lib/base's Windows calls share: a kernel handle with one owner, and Windows' error codes
// as std::error_code.
#include <windows.h>

#include <system_error>
#include <utility>

namespace vez {

inline std::error_code windows_error(DWORD code) { return {static_cast<int>(code), std::system_category()}; }
inline std::error_code last_error() { return windows_error(GetLastError()); }

// A kernel handle with one owner, closed when the owner lets it go. INVALID_HANDLE_VALUE, which
// some calls give for none, is taken as none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return handle_; }
  bool is_open() const { return handle_ != nullptr; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset() {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace vez
