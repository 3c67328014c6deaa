#include "../host_name.hpp"

#include "vez/platform/win32.hpp"

#include <windows.h>

#include <string>

namespace vez {

// The DNS host name (what "hostname" prints), not the NetBIOS name, which is cut to 15 characters
// and upper-cased.
std::optional<std::string> system_host_name() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);  // asks for the size
  if (size == 0) return std::nullopt;
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size) || size == 0) return std::nullopt;
  name.resize(size);
  return platform::win32::utf8_from_wide(name);
}

}  // namespace vez
