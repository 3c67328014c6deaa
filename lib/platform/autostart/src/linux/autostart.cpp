/*
 * Switches autostart on and off through a desktop entry in the user's autostart folder, and tells
 * whether it is on. The overloads without a folder find the folder and the executable and pass
 * them to the overloads that do the work. The entry's text is built and read back with the
 * desktop_entry functions, so quoting and escaping must stay in step with them.
 */
#include "vez/platform/autostart.hpp"

#include "vez/base/file_io.hpp"
#include "vez/logging/log.hpp"
#include "vez/platform/desktop_entry.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace vez {
namespace {

constexpr std::string_view kLogTarget = "platform::autostart";

// An unset, empty or relative value counts as absent, so the caller goes on to its next source.
std::optional<std::filesystem::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;  // relative values are to be ignored
  return path;
}

// HOME takes precedence; the user database is asked only when HOME gives no absolute path.
std::optional<std::filesystem::path> home_folder() {
  if (auto home = absolute_from_env("HOME")) return home;
  // Holds the strings that the entry points to, so it must live until the path has been copied
  // out.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::filesystem::path, std::string> user_autostart_dir() {
  if (auto config = absolute_from_env("XDG_CONFIG_HOME")) return *config / "autostart";
  if (auto home = home_folder()) return *home / ".config" / "autostart";
  return std::unexpected(std::string("the home folder is unknown"));
}

// The link names the running program's file, however the program was started.
std::expected<std::filesystem::path, std::error_code> own_executable_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error);
  return path;
}

// For /opt/my app/vez this gives "/opt/my app/vez" --minimized, with the quotes. It is not yet
// escaped for the file.
std::string autostart_command(const std::filesystem::path& executable) {
  return desktop_entry_quote_argument(executable.string()) + " --minimized";
}

bool is_autostart_registered() {
  const auto dir = user_autostart_dir();
  return dir && is_autostart_registered(*dir);
}

// An Exec key must be present, and Hidden must not be exactly "true"; a missing Hidden key counts
// as not hidden. The command is not compared with this executable.
bool is_autostart_registered(const std::filesystem::path& autostart_dir) {
  const auto content = read_regular_file(autostart_dir / kAutostartEntryName);
  if (!content || !desktop_entry_value(*content, "Exec")) return false;
  // An entry the session has been told to ignore does not start anything.
  return desktop_entry_value(*content, "Hidden") != "true";
}

std::expected<void, std::string> set_autostart(bool enable) {
  const auto dir = user_autostart_dir();
  if (!dir) return std::unexpected(fmt::format("Failed to open Windows Run registry key: {}", dir.error()));
  // The lookup result goes in unexamined, because it matters only when autostart is switched on.
  return set_autostart(enable, *dir, own_executable_path());
}

std::expected<void, std::string> set_autostart(
    bool enable, const std::filesystem::path& autostart_dir,
    const std::expected<std::filesystem::path, std::error_code>& executable) {
  const std::filesystem::path entry = autostart_dir / kAutostartEntryName;
  // Handled before the folder and the executable are looked at, so a problem with either does not
  // stand in the way of switching off.
  if (!enable) {
    std::error_code ignored;
    std::filesystem::remove(entry, ignored);
    log::info(kLogTarget, "Unregistered Windows autostart");
    return {};
  }

  std::error_code error;
  std::filesystem::create_directories(autostart_dir, error);
  // A path that exists but is no folder becomes an error of its own; the second check of the error
  // keeps a failure of is_directory itself from being replaced.
  if (!error && !std::filesystem::is_directory(autostart_dir, error) && !error) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  if (error) return std::unexpected(fmt::format("Failed to open Windows Run registry key: {}", error.message()));

  if (!executable) {
    return std::unexpected(fmt::format("Failed to get executable path: {}", executable.error().message()));
  }

  // Quoted here and escaped as a string below, in that order: a '$' in the path becomes "\$" in
  // the command and "\\$" in the file.
  const std::string command = autostart_command(*executable);
  const std::string content = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=VIZARA VEZ\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      desktop_entry_escape_string(command));
  // Written beside its place and renamed there, so that no half-written entry is ever seen.
  if (const std::error_code written = replace_file(entry, content, 0644)) {
    return std::unexpected(fmt::format("Failed to write to Windows Run registry key: {}", written.message()));
  }
  log::info(kLogTarget, "Registered Windows autostart: {}", command);
  return {};
}

}  // namespace vez
