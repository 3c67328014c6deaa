#pragma once
// Reading the log and error-log lines back in tests.
#include <cctype>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vez::testing {

// What follows the "[YYYY-MM-DD HH:MM:SS] " stamp at the start of the line, or none when the line
// does not start with such a stamp.
inline std::optional<std::string_view> after_stamp(std::string_view line) {
  constexpr std::string_view kShape = "[0000-00-00 00:00:00] ";
  if (line.size() < kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = kShape[i] == '0';
    if (digit ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != kShape[i]) return std::nullopt;
  }
  return line.substr(kShape.size());
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace vez::testing
