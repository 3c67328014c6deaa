#pragma once
// Runs a program by its path, without a shell and without arguments, and returns what it wrote
// to standard output once it has ended. Standard input is /dev/null and its error output is
// dropped; its exit status is not looked at. None when it cannot be started.
#include <filesystem>
#include <optional>
#include <string>

namespace vez::detail {

std::optional<std::string> capture_program_output(const std::filesystem::path& program);

}  // namespace vez::detail
