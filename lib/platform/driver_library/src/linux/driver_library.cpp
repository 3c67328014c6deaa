/*
 * Loads a shared library with dlopen and looks up its exports. open returns a shared DriverLibrary
 * that owns the handle, and its destructor closes it, so addresses from symbol are good only while
 * a reference is held.
 */
#include "vez/platform/driver_library.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "vez/domain/errors.hpp"

namespace vez::platform {

namespace {

std::string last_dl_error(std::string_view fallback) {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string(fallback);
}

}  // namespace

std::string LibraryError::diagnostic() const {
  return vez::detail::render_diagnostic(kind == Kind::OpenFailed ? "OpenFailed" : "ExportMissing", true, text);
}

std::expected<std::shared_ptr<DriverLibrary>, LibraryError> DriverLibrary::open(std::string_view file_name) {
  std::string target(file_name);
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Only a bare name is looked for beside the program; a name with a slash goes to dlopen as
  // given.
  if (!ec && file_name.find('/') == std::string_view::npos) {
    const auto beside = program.parent_path() / file_name;
    if (std::filesystem::exists(beside, ec)) target = beside.string();
  }
  dlerror();
  // RTLD_NOW makes unresolved functions fail here, not at their first call.
  void* handle = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(LibraryError{LibraryError::Kind::OpenFailed, last_dl_error(target)});
  return std::shared_ptr<DriverLibrary>(new DriverLibrary(handle));
}

DriverLibrary::~DriverLibrary() { dlclose(handle_); }

std::expected<void*, LibraryError> DriverLibrary::symbol(const char* name) const {
  // Clears any older message, so that the text reported below belongs to this look-up.
  dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr) {
    return std::unexpected(LibraryError{LibraryError::Kind::ExportMissing, last_dl_error(name)});
  }
  return address;
}

}  // namespace vez::platform
