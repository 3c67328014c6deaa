/*
 * Joins a program and its arguments into one command line, quoted so that the Microsoft C
 * runtime's parsing gives back the same arguments; a NUL in either yields nullopt.
 */
#include "vez/base/windows_command_line.hpp"

namespace vez {
namespace {

bool needs_quotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

void append_argument(std::string& line, std::string_view arg) {
  if (!needs_quotes(arg)) {
    line.append(arg);
    return;
  }
  line.push_back('"');
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes are literal unless a quote follows, so the run is doubled and one more escapes
      // the quote: a\"b becomes "a\\\"b".
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, '\\');  // they stand before the closing quote
  line.push_back('"');
}

}  // namespace

std::optional<std::string> windows_command_line(std::string_view program,
                                                const std::vector<std::string>& args) {
  // The program name is parsed without backslash escapes, so a quote inside it cannot be
  // expressed.
  if (program.find_first_of(std::string_view("\"\0", 2)) != std::string_view::npos) return std::nullopt;
  std::string line = "\"";
  line.append(program);
  line.push_back('"');
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) return std::nullopt;
    line.push_back(' ');
    append_argument(line, arg);
  }
  return line;
}

}  // namespace vez
