// The log file's trim, on any content a file can hold. Input: one byte (the number of lines to
// keep, 1 to 16), then the file's content. A file that is not UTF-8, or has no more lines than
// that, stays byte for byte; a longer one becomes its last lines, each ended by a line feed (a
// carriage return before a line feed belongs to the ending).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "vez/base/file_io.hpp"
#include "vez/base/utf8_text.hpp"
#include "vez/services/trim_log_file.hpp"

using namespace vez;
using fuzz::check;

namespace {

std::string expected_content(std::string_view content, std::size_t keep) {
  if (!is_valid_utf8(content)) return std::string(content);
  std::vector<std::string_view> lines = fuzz::split_lines(content);
  if (lines.size() <= keep) return std::string(content);
  std::string out;
  for (std::size_t i = lines.size() - keep; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // The last piece has no line feed after it, so a carriage return there is its own.
    if (i + 1 < lines.size() || content.ends_with('\n')) {
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    out.append(line).push_back('\n');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t keep = 1 + (data[0] & 0x0F);
  const std::string_view content = fuzz::as_text(data + 1, size - 1);

  static const std::filesystem::path file = fuzz::fresh_folder("log_trim") / "vizara-vez.log";
  check(!replace_file(file, content, 0600, Durability::WholeForReaders), "the file is written");
  trim_log_file(file, keep);
  const auto after = read_regular_file(file);
  check(after.has_value(), "the file is still there");
  check(*after == expected_content(content, keep), "the file holds exactly its last lines");
  return 0;
}
