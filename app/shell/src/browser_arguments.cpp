#include "vez/shell/browser_arguments.hpp"

#include "vez/base/utf8_text.hpp"

#include <cstdlib>

namespace vez {

std::optional<std::string> browser_arguments(const std::optional<std::string>& current) {
  if (!current || current->empty()) return std::string(kDefaultBrowserArguments);
  if (current->find(kBrowserArgumentsMarker) == std::string::npos) {
    return *current + " " + std::string(kDefaultBrowserArguments);
  }
  return std::nullopt;
}

void prepare_browser_arguments() {
  const std::string name(kBrowserArgumentsVariable);
  std::optional<std::string> current;
  if (const char* value = std::getenv(name.c_str()); value != nullptr && is_valid_utf8(value)) {
    current = value;
  }
  if (auto updated = browser_arguments(current)) ::setenv(name.c_str(), updated->c_str(), 1);
}

}  // namespace vez
