#pragma once
// This process's own environment variables, in UTF-8.
//
// On Windows both the system's block of the process (GetEnvironmentVariableW and
// SetEnvironmentVariableW: what the web view and programs started with the inherited environment
// see) and the C runtime's copy (what std::getenv reads elsewhere in the program) are written, so
// they agree; reads come from the system's block. Windows' C runtime takes an empty value as a
// removal: there a variable set to an empty value is unset.
#include <optional>
#include <string>
#include <string_view>

namespace vez::platform {

// The value, or nothing when the variable is not set or its value is no valid text (Linux: not
// UTF-8; Windows: ill-formed UTF-16).
std::optional<std::string> environment_variable(std::string_view name);

// Sets the variable, replacing any value. False when the system refuses it, or when the name is
// empty or holds "=" or a NUL character, or the value holds a NUL character.
bool set_environment_variable(std::string_view name, std::string_view value);

// Removes the variable (nothing to do when it is not set). False when the system refuses it or
// the name is not acceptable (as above).
bool remove_environment_variable(std::string_view name);

}  // namespace vez::platform
