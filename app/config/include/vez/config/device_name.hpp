#pragma once
// The computer's name, for a node whose record holds no device name.
#include <filesystem>
#include <string>

namespace vez {

// COMPUTERNAME, else HOSTNAME (each when set, valid text and not empty; taken unchanged), else
// the system's own name for the computer, else "Unknown Device". Never fails. The system's name:
// on Linux the trimmed output of "/bin/hostname"; on Windows GetComputerNameExW's DNS host name
// (no program is run: a drive-relative "\bin\hostname" could be anyone's).
std::string lookup_device_name();

// The same with another program in place of "hostname" (run by this path, without arguments).
std::string lookup_device_name(const std::filesystem::path& hostname_program);

}  // namespace vez
