// LoadLibraryExW and GetProcAddress. A bare file name is looked for beside the running program and
// then in the system's safe search path (the program's folder, System32 and the folders added for
// this process; never the working folder); a name with a folder is loaded from exactly there.
#include "vez/platform/driver_library.hpp"

#include <windows.h>

#include <filesystem>
#include <system_error>

#include "vez/domain/errors.hpp"
#include "vez/platform/win32.hpp"

namespace vez::platform {

std::string LibraryError::diagnostic() const {
  return vez::detail::render_diagnostic(kind == Kind::OpenFailed ? "OpenFailed" : "ExportMissing", true, text);
}

std::expected<std::shared_ptr<DriverLibrary>, LibraryError> DriverLibrary::open(std::string_view file_name) {
  const std::filesystem::path asked(win32::wide_from_utf8(file_name));
  std::filesystem::path target = asked;
  DWORD flags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
  std::error_code ec;
  if (asked.has_parent_path()) {
    target = std::filesystem::absolute(asked, ec);  // the folder's own search needs a full path
    if (ec) target = asked;
  } else {
    if (const auto program = win32::module_path(nullptr)) {
      const auto beside = program->parent_path() / asked;
      if (std::filesystem::is_regular_file(beside, ec)) target = beside;
    }
    if (target == asked) flags = LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;  // no folder to load beside
  }
  HMODULE handle = ::LoadLibraryExW(target.c_str(), nullptr, flags);
  if (handle == nullptr) {
    const DWORD error = ::GetLastError();
    return std::unexpected(LibraryError{LibraryError::Kind::OpenFailed,
                                        win32::utf8_from_path(target) + ": " + win32::error_text(error)});
  }
  return std::shared_ptr<DriverLibrary>(new DriverLibrary(handle));
}

DriverLibrary::~DriverLibrary() { ::FreeLibrary(static_cast<HMODULE>(handle_)); }

std::expected<void*, LibraryError> DriverLibrary::symbol(const char* name) const {
  FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle_), name);
  if (address == nullptr) {
    const DWORD error = ::GetLastError();
    return std::unexpected(
        LibraryError{LibraryError::Kind::ExportMissing, std::string(name) + ": " + win32::error_text(error)});
  }
  return reinterpret_cast<void*>(address);
}

}  // namespace vez::platform
