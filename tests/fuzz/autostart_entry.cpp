// The start-with-the-session entry: its string escapes, the quoting of the Exec line, and reading
// an entry file back. Input: a text used as a string value, as an executable path and as the
// content of an entry file. What is written reads back as what was meant: the executable's path
// (whatever its characters) and "--minimized", nothing else.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "vez/base/file_io.hpp"
#include "vez/base/utf8_text.hpp"
#include "vez/platform/autostart.hpp"
#include "vez/platform/desktop_entry.hpp"

using namespace vez;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  static const std::filesystem::path dir = fuzz::fresh_folder("autostart");

  const std::string escaped = desktop_entry_escape_string(text);
  check(escaped.find('\n') == std::string::npos && escaped.find('\r') == std::string::npos,
        "an escaped value stays on its line");
  check(is_valid_utf8(escaped), "an escaped value is UTF-8");
  if (is_valid_utf8(text)) check(desktop_entry_unescape_string(escaped) == text, "escapes undo");

  const bool usable_path = !text.empty() && text.find('\0') == std::string_view::npos && is_valid_utf8(text);
  if (text.find('\0') == std::string_view::npos) {
    const auto args = desktop_entry_split_exec(desktop_entry_quote_argument(text));
    check(args && args->size() == 1 && (*args)[0] == text, "a quoted argument reads back as one argument");
  }
  if (usable_path) {
    const std::filesystem::path executable(text);
    check(set_autostart(true, dir, executable).has_value(), "the entry is written");
    const auto content = read_regular_file(dir / kAutostartEntryName);
    check(content.has_value(), "the entry is there");
    const auto exec = desktop_entry_value(*content, "Exec");
    check(exec.has_value(), "the entry has its Exec line");
    const auto args = desktop_entry_split_exec(desktop_entry_unescape_string(*exec));
    check(args && *args == std::vector<std::string>{executable.string(), "--minimized"},
          "the entry starts this executable, hidden, and nothing else");
    check(is_autostart_registered(dir), "a written entry is registered");
    check(set_autostart(false, dir, executable).has_value() && !is_autostart_registered(dir), "the entry goes");
  }

  // Whatever a file in its place holds, reading it is safe.
  check(!replace_file(dir / kAutostartEntryName, text, 0600), "a foreign entry is written");
  (void)is_autostart_registered(dir);
  (void)desktop_entry_value(text, "Exec");
  std::error_code ignored;
  std::filesystem::remove(dir / kAutostartEntryName, ignored);
  return 0;
}
