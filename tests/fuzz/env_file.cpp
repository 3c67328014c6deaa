// The ".env.production" file beside the program. Only the program's own variables are taken,
// never with a NUL, a line break or white space around the name or the value, and never twice
// from one line; writing the entries back as a file of plain lines reads as the same entries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "vez/base/utf8_text.hpp"
#include "vez/shell/env_file.hpp"

using namespace vez;
using fuzz::check;

namespace {

bool plain_value(std::string_view value) {
  return trim_white_space(value) == value && !value.starts_with('"') && !value.ends_with('"') &&
         !value.starts_with('\'') && !value.ends_with('\'');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const ParsedEnvFile parsed = parse_env_text(text);

  const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
                            (text.empty() || text.back() == '\n' ? 0 : 1);
  std::size_t previous = 0;
  bool all_plain = true;
  for (const EnvFileEntry& entry : parsed.entries) {
    check(std::ranges::find(kEnvFileVariables, entry.key) != kEnvFileVariables.end(), "only the program's variables");
    check(entry.value.find('\0') == std::string::npos, "no value with a NUL");
    check(entry.value.find('\n') == std::string::npos, "a value ends at its line");
    check(entry.line > previous && entry.line <= lines, "one entry per line, in line order");
    previous = entry.line;
    all_plain = all_plain && plain_value(entry.value) && is_valid_utf8(entry.value);
  }
  for (const EnvFileSkip& skip : parsed.skipped) {
    check(skip.line >= 1 && skip.line <= lines && !skip.reason.empty(), "a skipped line is named with a reason");
    check(std::ranges::none_of(parsed.entries, [&](const EnvFileEntry& e) { return e.line == skip.line; }),
          "a line is either taken or skipped");
  }

  if (all_plain) {
    std::string written;
    for (const EnvFileEntry& entry : parsed.entries) written += entry.key + "=" + entry.value + "\n";
    const ParsedEnvFile again = parse_env_text(written);
    check(again.skipped.empty() && again.entries.size() == parsed.entries.size(), "the entries written read back whole");
    for (std::size_t i = 0; i < again.entries.size(); ++i) {
      check(again.entries[i].key == parsed.entries[i].key && again.entries[i].value == parsed.entries[i].value,
            "each entry reads back as written");
    }
  }
  return 0;
}
