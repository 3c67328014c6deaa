#include "vez/config/device_name.hpp"

#include <cstdlib>

#include "vez/base/program_runner.hpp"
#include "vez/base/utf8_text.hpp"

namespace vez {
namespace {

// Run by its full path: the search path plays no part in which program answers.
constexpr const char* kHostnameProgram = "/bin/hostname";

std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0' || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string lookup_device_name() { return lookup_device_name(kHostnameProgram); }

std::string lookup_device_name(const std::filesystem::path& hostname_program) {
  if (auto name = non_empty_env("COMPUTERNAME")) return *name;
  if (auto name = non_empty_env("HOSTNAME")) return *name;
  // Its exit status and error output play no part: a name it printed is taken.
  if (auto ran = run_program(hostname_program, hostname_program.string(), {})) {
    std::string text = decode_utf8_lossy(ran->out);
    std::string_view trimmed = trim_white_space(text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "Unknown Device";
}

}  // namespace vez
