#pragma once
// Running another program to its end and collecting what it wrote.
//
// The program is started from `path` with posix_spawn and the arguments as a vector: no shell
// reads them and no search path picks the program. It sees `name` as its own name (argv[0]). Its
// standard input is /dev/null; standard output and standard error are read whole, both at once
// (poll), so that neither pipe can fill up and stall it. It starts with no blocked signals, every
// signal at its default action, and no descriptor of this process but the three standard ones.
// The call blocks the calling thread until the program has ended.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace vez {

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
