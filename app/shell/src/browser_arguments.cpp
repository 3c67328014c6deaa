/*
 * Appends the default browser arguments to whatever the environment variable already holds, unless
 * the marker is found in it; an empty result means that the variable stays as it is.
 */
#include "vez/shell/browser_arguments.hpp"

#include "vez/platform/process_environment.hpp"

namespace vez {

std::optional<std::string> browser_arguments(const std::optional<std::string>& current) {
  if (!current || current->empty()) return std::string(kDefaultBrowserArguments);
  if (current->find(kBrowserArgumentsMarker) == std::string::npos) {
    return *current + " " + std::string(kDefaultBrowserArguments);
  }
  return std::nullopt;
}

void prepare_browser_arguments() {
  if (auto updated = browser_arguments(platform::environment_variable(kBrowserArgumentsVariable))) {
    (void)platform::set_environment_variable(kBrowserArgumentsVariable, *updated);
  }
}

}  // namespace vez
