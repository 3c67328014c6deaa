#pragma once
// What counts as a program of the system's, each system's way (linux/, windows/); the folders a
// bare program name is looked up in are lib/base's system_program_folders().
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "vez/base/program_runner.hpp"

namespace vez {

// Whether a program name that is not an absolute path names a folder as well ("./tool",
// "bin/tool"; on Windows also "bin\tool" and "C:tool").
bool has_folder_part(std::string_view program);

// The program file that the bare name stands for in `folder`, when there is one that can be run.
std::optional<std::filesystem::path> program_in(const std::filesystem::path& folder, std::string_view name);

}  // namespace vez
