/*
 * Reads, sets and removes variables of the process's environment, turning away names and values
 * that acceptable_environment_entry does not accept before the C library sees them.
 */
#include "vez/platform/process_environment.hpp"

#include <cstdlib>

#include "environment_name.hpp"
#include "vez/base/utf8_text.hpp"

namespace vez::platform {

std::optional<std::string> environment_variable(std::string_view name) {
  if (!acceptable_environment_entry(name, {})) return std::nullopt;
  // The copy ends the name with a NUL, which a string_view need not have.
  const char* value = std::getenv(std::string(name).c_str());
  // A value that is not valid UTF-8 is reported like an unset variable.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return value;
}

bool set_environment_variable(std::string_view name, std::string_view value) {
  if (!acceptable_environment_entry(name, value)) return false;
  return ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0;
}

bool remove_environment_variable(std::string_view name) {
  if (!acceptable_environment_entry(name, {})) return false;
  // Removing a variable that is not set succeeds.
  return ::unsetenv(std::string(name).c_str()) == 0;
}

}  // namespace vez::platform
