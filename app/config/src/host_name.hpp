#pragma once
// The computer's name as the system gives it (src/linux, src/windows), for the device name.
#include <filesystem>
#include <optional>
#include <string>

namespace vez {

// Nothing when the system has no name to give.
std::optional<std::string> system_host_name();

// The trimmed output of `hostname_program` (run by this path, without arguments); nothing when
// it prints nothing or cannot be run.
std::optional<std::string> host_name_from_program(const std::filesystem::path& hostname_program);

}  // namespace vez
