#pragma once
// The command line of a Windows process, built from a program path and an argument vector so that
// the C runtime's and CommandLineToArgvW's parsing gives the new process exactly these arguments.
// Windows starts a process from one command-line string; this is the one place that builds it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vez {

// The program in double quotes, then each argument after one blank: as it is when it is not
// empty and holds no blank, tab, line feed, vertical tab or double quote; otherwise in double
// quotes, with a double quote escaped by a backslash and the backslashes before a double quote
// (or before the closing quote) doubled. None when the program holds a double quote (no Windows
// file name does) or anything holds a NUL, which a command line cannot carry.
std::optional<std::string> windows_command_line(std::string_view program,
                                                const std::vector<std::string>& args);

}  // namespace vez
