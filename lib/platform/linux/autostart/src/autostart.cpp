/*
 * Starts the program at login by keeping a desktop entry in the user's XDG autostart folder, and
 * tells whether such an entry is in force. The overloads without a folder look it up from the
 * environment and pass it to the overloads that do the work on a given folder. Registering makes
 * the folder, builds the entry's text from the executable's path and puts it in place by a rename.
 * The query reads the same file back, so the file itself is the whole state and nothing is cached.
 */
#include "vez/platform/autostart.hpp"

#include "vez/logging/log.hpp"
#include "vez/platform/desktop_entry.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

namespace vez {
namespace {

constexpr std::string_view kLogTarget = "platform::autostart";

std::error_code last_error() { return {errno, std::system_category()}; }

// Nothing for a file that cannot be opened or read, or that is not a regular file; an empty file
// gives an empty string. The type is checked on the open descriptor, so it is that of the very
// file being read.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

// Writes the file beside its place and renames it there, so that no half-written entry is seen.
std::error_code write_file_replacing(const std::filesystem::path& path, std::string_view content) {
  // The temporary name lies in the target's own folder because rename cannot cross file systems.
  // mkostemp needs the six X at the end and replaces them in place.
  std::string temporary = path.string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code error;
  // mkostemp creates the file with mode 0600; this gives it the usual mode of a readable file
  // before it appears under its final name.
  if (::fchmod(fd, 0644) != 0) error = last_error();
  // A write may take less than asked: with 300 bytes left and 200 written, the next turn sends the
  // last 100. The first real error ends the loop, while EINTR just tries again.
  for (std::string_view rest = content; !error && !rest.empty();) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0) {
      if (errno != EINTR) error = last_error();
      continue;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // A close may report a late write error, so its result decides whether the rename happens; an
  // earlier error is kept as the cause.
  if (::close(fd) != 0 && !error) error = last_error();
  if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = last_error();
  if (error) ::unlink(temporary.c_str());
  return error;
}

std::optional<std::filesystem::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to an empty text counts as unset, so callers go on to their fallback.
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;  // relative values are to be ignored
  return path;
}

std::optional<std::filesystem::path> home_folder() {
  if (auto home = absolute_from_env("HOME")) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // The strings of the entry live in `buffer`, so the folder is copied into a path before the
  // buffer goes. No entry for the user is reported as 0 with `found` null, hence both checks.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

// With XDG_CONFIG_HOME=/cfg this gives /cfg/autostart; without it and with HOME=/home/u,
// /home/u/.config/autostart. The folder need not exist yet.
std::expected<std::filesystem::path, std::string> user_autostart_dir() {
  if (auto config = absolute_from_env("XDG_CONFIG_HOME")) return *config / "autostart";
  if (auto home = home_folder()) return *home / ".config" / "autostart";
  return std::unexpected(std::string("the home folder is unknown"));
}

std::expected<std::filesystem::path, std::error_code> own_executable_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error);
  return path;
}

std::string autostart_command(const std::filesystem::path& executable) {
  // The option is added after quoting, so it stays an argument of its own even when the path holds
  // spaces.
  return desktop_entry_quote_argument(executable.string()) + " --minimized";
}

bool is_autostart_registered() {
  const auto dir = user_autostart_dir();
  return dir && is_autostart_registered(*dir);
}

bool is_autostart_registered(const std::filesystem::path& autostart_dir) {
  const std::optional<std::string> content = read_regular_file(autostart_dir / kAutostartEntryName);
  if (!content || !desktop_entry_value(*content, "Exec")) return false;
  // An entry the session has been told to ignore does not start anything.
  return desktop_entry_value(*content, "Hidden") != "true";
}

std::expected<void, std::string> set_autostart(bool enable) {
  const auto dir = user_autostart_dir();
  if (!dir) return std::unexpected(fmt::format("Failed to open Windows Run registry key: {}", dir.error()));
  return set_autostart(enable, *dir, own_executable_path());
}

std::expected<void, std::string> set_autostart(
    bool enable, const std::filesystem::path& autostart_dir,
    const std::expected<std::filesystem::path, std::error_code>& executable) {
  const std::filesystem::path entry = autostart_dir / kAutostartEntryName;
  // Turning off comes before the checks below, so it needs neither an existing folder nor a known
  // executable path.
  if (!enable) {
    std::error_code ignored;
    std::filesystem::remove(entry, ignored);
    log::info(kLogTarget, "Unregistered Windows autostart");
    return {};
  }

  std::error_code error;
  std::filesystem::create_directories(autostart_dir, error);
  // is_directory may set `error` itself; the last test keeps that error instead of replacing it
  // with not_a_directory.
  if (!error && !std::filesystem::is_directory(autostart_dir, error) && !error) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  if (error) return std::unexpected(fmt::format("Failed to open Windows Run registry key: {}", error.message()));

  if (!executable) {
    return std::unexpected(fmt::format("Failed to get executable path: {}", executable.error().message()));
  }

  const std::string command = autostart_command(*executable);
  // The command is escaped twice: autostart_command quotes the path as an Exec argument, then the
  // whole value is escaped as a desktop entry string. A reader undoes these in the reverse order.
  const std::string content = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=VIZARA VEZ\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      desktop_entry_escape_string(command));
  if (const std::error_code written = write_file_replacing(entry, content)) {
    return std::unexpected(fmt::format("Failed to write to Windows Run registry key: {}", written.message()));
  }
  log::info(kLogTarget, "Registered Windows autostart: {}", command);
  return {};
}

}  // namespace vez
