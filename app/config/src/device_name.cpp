#include "vez/config/device_name.hpp"

#include "host_name.hpp"
#include "vez/base/program_runner.hpp"
#include "vez/base/utf8_text.hpp"
#include "vez/platform/process_environment.hpp"

namespace vez {
namespace {

// Through the system's own text form (Windows: the wide-character block, so "BÜRO-PC" arrives
// whole whatever the ANSI code page).
std::optional<std::string> non_empty_env(const char* name) {
  auto value = platform::environment_variable(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> name_from_environment() {
  if (auto name = non_empty_env("COMPUTERNAME")) return name;
  return non_empty_env("HOSTNAME");
}

}  // namespace

std::optional<std::string> host_name_from_program(const std::filesystem::path& hostname_program) {
  // Its exit status and error output play no part: a name it printed is taken.
  if (auto ran = run_program(hostname_program, hostname_program.string(), {})) {
    std::string text = decode_utf8_lossy(ran->out);
    std::string_view trimmed = trim_white_space(text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::string lookup_device_name() {
  if (auto name = name_from_environment()) return *name;
  if (auto name = system_host_name()) return *name;
  return "Unknown Device";
}

std::string lookup_device_name(const std::filesystem::path& hostname_program) {
  if (auto name = name_from_environment()) return *name;
  if (auto name = host_name_from_program(hostname_program)) return *name;
  return "Unknown Device";
}

}  // namespace vez
