#pragma once
// A driver library loaded at run time, and the functions it exports.
//
// `open(file_name)` loads the library from beside the running program when a file of that name is
// there, else by name through the system's library search path. `symbol(name)` finds an export.
// A failure is a `LibraryError` whose diagnostic form is its kind followed by the system's text in
// double quotes in parentheses, e.g. `ExportMissing("...: undefined symbol: WintunSendPacket")`.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vez::platform {

struct LibraryError {
  enum class Kind { OpenFailed, ExportMissing };
  Kind kind;
  std::string text;

  std::string diagnostic() const;
};

class DriverLibrary {
 public:
  static std::expected<std::shared_ptr<DriverLibrary>, LibraryError> open(std::string_view file_name);

  DriverLibrary(const DriverLibrary&) = delete;
  DriverLibrary& operator=(const DriverLibrary&) = delete;
  ~DriverLibrary();

  std::expected<void*, LibraryError> symbol(const char* name) const;

 private:
  explicit DriverLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace vez::platform
