#pragma once
// The computer's name, for a node whose record holds no device name.
#include <filesystem>
#include <string>

namespace vez {

// COMPUTERNAME, else HOSTNAME (each when set, valid UTF-8 and not empty; taken unchanged), else
// the trimmed output of the "hostname" program, else "Unknown Device". Never fails.
std::string lookup_device_name();

// The same with another program in place of "hostname" (run by this path, without arguments).
std::string lookup_device_name(const std::filesystem::path& hostname_program);

}  // namespace vez
