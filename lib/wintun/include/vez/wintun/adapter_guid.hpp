#pragma once
// The adapter's GUID, made from its name: the same name gives the same adapter GUID at every join,
// so Windows keeps one network profile for it (a new GUID each time is a new "Unidentified
// network" each time, with its category and firewall profile to settle again).
#include <array>
#include <cstdint>
#include <string_view>

namespace vez::wintun {

using Uuid = std::array<std::uint8_t, 16>;  // in network (text) order

// A name-based UUID (version 5: SHA-1 over the namespace's 16 bytes and the name's bytes).
Uuid name_based_uuid(const Uuid& name_space, std::string_view name);

// The adapter GUID for an adapter name (UTF-8), in this program's own namespace.
Uuid adapter_guid(std::string_view adapter_name);

}  // namespace vez::wintun
