#pragma once
// Running another program to its end and collecting what it wrote.
//
// The program is started from `path` with posix_spawn and the arguments as a vector: no shell
// reads them and no search path picks the program. It sees `name` as its own name (argv[0]). Its
// standard input is /dev/null; standard output and standard error are read whole, both at once
// (poll), so that neither pipe can fill up and stall it. It starts with no blocked signals, every
// signal at its default action, and no descriptor of this process but the three standard ones.
// Its environment is fixed (kChildEnvironment): nothing of this process's own environment reaches
// it, so a variable set by whoever started us (LD_PRELOAD, PATH, a locale) cannot change what a
// program run as root does. The call blocks the calling thread until the program has ended.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace vez {

// The whole environment of every program started here: the system's own program folders as the
// search path and the C locale (untranslated messages, plain bytes).
inline constexpr std::string_view kChildEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};

struct ProgramResult {
  std::optional<std::int32_t> exit_code;  // none when a signal ended it
  std::string out;                        // its standard output
  std::string err;                        // its standard error
};

// What the program did; or the system error that kept it from starting (posix_spawn's: no such
// file, permission denied, ...), or from being waited for.
std::expected<ProgramResult, std::error_code> run_program(const std::filesystem::path& path, std::string_view name,
                                                          std::span<const std::string> args);

}  // namespace vez
