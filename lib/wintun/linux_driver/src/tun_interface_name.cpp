/*
 * Maps an adapter name to a kernel interface name, kept where usable and hashed otherwise, and to
 * a length-limited alias. Both depend on the name alone, so creating and opening an adapter arrive
 * at the same interface.
 */
#include "vez/wintun/tun_interface_name.hpp"

#include <cstdint>
#include <cstdio>

namespace vez::wintun {

namespace {

constexpr std::size_t kMaxInterfaceName = 15;
constexpr std::size_t kMaxAlias = 255;

bool usable_as_is(std::string_view name) {
  if (name.empty() || name.size() > kMaxInterfaceName || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7F || c == '/' || c == ':' || c == '%') return false;
  }
  return true;
}

}  // namespace

std::string tun_interface_name(std::string_view adapter_name) {
  if (usable_as_is(adapter_name)) return std::string(adapter_name);
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : adapter_name) {
    hash ^= c;
    hash *= 16777619u;
  }
  char name[16];
  // Prefix and eight hex digits make 12 characters, within the limit of 15.
  std::snprintf(name, sizeof name, "vez-%08x", hash);
  return name;
}

std::string tun_interface_alias(std::string_view adapter_name) {
  if (adapter_name.size() <= kMaxAlias) return std::string(adapter_name);
  // This indexes the first byte dropped; the cut is right once that byte starts a character.
  std::size_t end = kMaxAlias;
  // Never cut inside a UTF-8 sequence: back up over continuation bytes.
  while (end > 0 && (static_cast<unsigned char>(adapter_name[end]) & 0xC0) == 0x80) --end;
  return std::string(adapter_name.substr(0, end));
}

}  // namespace vez::wintun
