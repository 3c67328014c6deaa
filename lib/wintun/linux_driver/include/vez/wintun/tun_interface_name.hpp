#pragma once
// The kernel interface name of the adapter with this name, and the alias that keeps its full name.
//
// Kernel interface names are at most 15 bytes and refuse '/', ':' and blanks. A name that is
// already a valid interface name (1 to 15 bytes of printable ASCII other than '/', ':' and '%',
// not "." or "..") is used as it is; any other name becomes "vez-" followed by eight hexadecimal
// digits of a hash of its UTF-8 bytes: short, valid and the same on every run.
// The alias is the full name, cut at a character boundary to the kernel's 255-byte limit.
#include <string>
#include <string_view>

namespace vez::wintun {

std::string tun_interface_name(std::string_view adapter_name);
std::string tun_interface_alias(std::string_view adapter_name);

}  // namespace vez::wintun
