#pragma once
// Running another program to its end and collecting what it wrote.
//
// The program is started from `path` with the arguments as a vector: no shell reads them and no
// search path picks the program. It sees `name` as its own name (argv[0]). Its standard input is
// empty (the null device); standard output and standard error are read whole, both at once, so
// that neither pipe can fill up and stall it. It inherits nothing of this process but the three
// standard streams. Its environment is fixed (child_environment()): nothing of this process's own
// environment reaches it, so a variable set by whoever started us (LD_PRELOAD, PATH, a locale)
// cannot change what a program run with the rights of an administrator does. The call blocks the
// calling thread until the program has ended; there is no time limit.
//
// On Linux the program is started with posix_spawn, with no blocked signals and every signal at
// its default action; both pipes are read with poll. On Windows it is started with CreateProcessW
// and CREATE_NO_WINDOW (a console program gets no console window), the arguments joined into one
// command line by the rules of CommandLineToArgvW and the C runtime (windows_command_line.hpp);
// only its three standard handles are inherited; standard error is read by a thread of its own.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vez {

// The whole environment of every program started here, "NAME=value" in UTF-8: the system's own
// program folders as the search path, and
// - on Linux the C locale (untranslated messages, plain bytes):
//   "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C";
// - on Windows the Windows folder, without which its own programs (netsh, PowerShell) cannot load
//   their parts, sorted by name as Windows wants an environment block:
//   "PATH=<System32>;<Windows>;<System32>\Wbem;<System32>\WindowsPowerShell\v1.0",
//   "SystemRoot=<Windows>", "windir=<Windows>".
std::vector<std::string> child_environment();

// The system's own program folders, in the order of child_environment()'s search path: on Linux
// /usr/sbin, /usr/bin, /sbin, /bin; on Windows System32 (netsh), the Windows folder, WMI's tools
// and Windows PowerShell 5.1, which every Windows 10 and 11 has there (a folder Windows cannot
// tell is left out).
std::vector<std::filesystem::path> system_program_folders();

struct ProgramResult {
  std::optional<std::int32_t> exit_code;  // none when a signal ended it (Linux)
  std::string out;                        // its standard output
  std::string err;                        // its standard error
};

// What the program did; or the system error that kept it from starting (no such file, permission
// denied, ...; on Windows also an argument or name that no command line can carry), or from being
// waited for.
std::expected<ProgramResult, std::error_code> run_program(const std::filesystem::path& path, std::string_view name,
                                                          std::span<const std::string> args);

}  // namespace vez
