/*
 * Converts between plain text and the notation of desktop entry files, without touching any file.
 * Writing goes through quoting and then string escaping; reading takes the same path backwards,
 * from the raw value through unescaping to splitting into arguments. A change to one direction
 * needs its match in the other.
 */
#include "vez/platform/desktop_entry.hpp"

#include "vez/base/utf8_text.hpp"

namespace vez {
namespace {

// '%' is not listed, since field codes may stand unquoted.
constexpr std::string_view kReservedOutsideQuotes = " \t\n\"'\\><~|&;$*?#`";

}  // namespace

// The argument a$b 5% becomes "a\$b 5%%", quotes included.
std::string desktop_entry_quote_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::string desktop_entry_escape_string(std::string_view value) {
  std::string escaped;
  for (std::size_t i = 0; i < value.size();) {
    const char c = value[i];
    // Going by whole sequences keeps multi-byte characters together; a length of zero marks a byte
    // that starts no valid sequence.
    const std::size_t length = utf8_sequence_length(value.substr(i));
    if (length == 0) {  // one U+FFFD for each byte that is not UTF-8
      escaped += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\t') {
      escaped += "\\t";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c == ' ' && i == 0) {
      // Blanks after the '=' are skipped on reading, so a leading one would be lost if written as
      // it is. Later blanks need no escape.
      escaped += "\\s";
    } else {
      escaped.append(value.substr(i, length));
    }
    i += length;
  }
  return escaped;
}

std::string desktop_entry_unescape_string(std::string_view value) {
  std::string plain;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (value[i] != '\\' || i + 1 == value.size()) {
      plain.push_back(value[i]);
      continue;
    }
    switch (value[++i]) {
      case 's': plain.push_back(' '); break;
      case 'n': plain.push_back('\n'); break;
      case 't': plain.push_back('\t'); break;
      case 'r': plain.push_back('\r'); break;
      case '\\': plain.push_back('\\'); break;
      // An unknown escape keeps its backslash: "\q" stays "\q".
      default:
        plain.push_back('\\');
        plain.push_back(value[i]);
    }
  }
  return plain;
}

// Arguments are separated by blanks: "/opt/a b" --minimized gives /opt/a b and --minimized. An
// empty or blank value gives an empty list, not a failure, and a quoted empty string gives an
// empty argument.
std::optional<std::vector<std::string>> desktop_entry_split_exec(std::string_view exec) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (true) {
    while (i < exec.size() && exec[i] == ' ') ++i;
    if (i == exec.size()) break;
    std::string arg;
    if (exec[i] == '"') {
      bool closed = false;
      for (++i; i < exec.size(); ++i) {
        const char c = exec[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        // Only these four characters lose their backslash; before any other the backslash is part
        // of the argument.
        if (c == '\\' && i + 1 < exec.size() &&
            std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
          arg.push_back(exec[++i]);
        } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
          arg.push_back(exec[++i]);
        } else {
          arg.push_back(c);
        }
      }
      // A closing quote must be followed by a blank or the end, so "a"b is refused.
      if (!closed || (i < exec.size() && exec[i] != ' ')) return std::nullopt;
    } else {
      for (; i < exec.size() && exec[i] != ' '; ++i) {
        const char c = exec[i];
        if (kReservedOutsideQuotes.find(c) != std::string_view::npos) return std::nullopt;
        // Steps over the first '%' of a pair so that one is kept; a code such as %u passes through
        // unchanged.
        if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
        arg.push_back(exec[i]);
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

// The first matching key wins. Names must match in full, so Name[de] is not found as Name, and the
// value comes back still escaped.
std::optional<std::string> desktop_entry_value(std::string_view content, std::string_view key) {
  bool in_main_group = false;
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header ends the main group, which keeps keys of later groups from being
      // taken for its own.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = line.substr(0, equals);
    while (name.ends_with(' ')) name.remove_suffix(1);
    if (name != key) continue;
    std::string_view value = line.substr(equals + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace vez
