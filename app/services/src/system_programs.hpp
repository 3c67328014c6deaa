#pragma once
// Where the system's own programs are, each system's way (linux/, windows/): the folders a bare
// program name is looked up in and what counts as a program there.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vez {

// The folders a bare program name is looked up in, in this order.
std::vector<std::filesystem::path> system_program_folders();

// Whether a program name that is not an absolute path names a folder as well ("./tool",
// "bin/tool"; on Windows also "bin\tool" and "C:tool").
bool has_folder_part(std::string_view program);

// The program file that the bare name stands for in `folder`, when there is one that can be run.
std::optional<std::filesystem::path> program_in(const std::filesystem::path& folder, std::string_view name);

}  // namespace vez
