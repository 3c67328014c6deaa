#pragma once
// What every desktop test needs before GTK starts: a display (the tests skip without one), and a
// home of their own so that no test reads or writes the real user's folders.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace vez::testing {

inline bool has_display() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && display[0] != '\0';
}

// The variables a shell under test runs with, below `home`: its own home and XDG folders, the X11
// backend, no accessibility bus and a session bus address that does not exist (so the tray
// indicator finds no StatusNotifier host and falls back to its status icon at once).
inline std::map<std::string, std::string> desktop_test_variables(const std::filesystem::path& home) {
  return {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_RUNTIME_DIR", (home / "runtime").string()},
      {"GDK_BACKEND", "x11"},
      {"NO_AT_BRIDGE", "1"},
      {"GTK_A11Y", "none"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-session-bus").string()},
  };
}

inline void apply_desktop_test_variables(const std::filesystem::path& home) {
  for (const auto& [name, value] : desktop_test_variables(home)) ::setenv(name.c_str(), value.c_str(), 1);
  std::filesystem::create_directories(home / "runtime");
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
}

// A fresh folder for one test's home, removed at the end.
class TestHome {
 public:
  TestHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vez-shell-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TestHome() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vez::testing
