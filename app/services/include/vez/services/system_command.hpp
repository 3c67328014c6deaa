#pragma once
// Running one of the system's own programs (the adapter and firewall tools) and logging how it went.
//
// The program gets its arguments as a vector, never through a shell; it is started from an
// absolute path, and a bare program name is looked up only in the system's own program folders
// (Linux: /usr/sbin, /usr/bin, /sbin, /bin; Windows: System32, the Windows folder, System32\Wbem,
// System32\WindowsPowerShell\v1.0, with ".exe" added to a name without an extension), never
// along $PATH (a program found by search could be planted). Its standard input is empty;
// standard output and standard error are both read whole while it runs. It gets the process
// runner's fixed environment (child_environment()), none of ours.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vez {

// Runs the program to its end. Success when it exits with code 0 (its output is discarded).
// Otherwise the failure text, which is also logged at Error and written to the error log beside
// `error_log_path` under "Command exec error: <program>" (it could not be started) or
// "Command failed: <program>" (it exited otherwise):
//   "Failed to start command <program> <argument list>: <system error text>"
//   "Command failed with status Some(<exit code>): <program> <argument list>\nstdout: <out>\nstderr: <err>"
// A success is logged at Info as "Command successful: <program> <argument list>".
std::expected<void, std::string> run_system_command(std::string_view program,
                                                    const std::vector<std::string>& args,
                                                    const std::filesystem::path& error_log_path);

// The argument list as the runner's texts show it: ["advfirewall", "name=a \"b\""], each argument
// in double quotes with quotes, backslashes and control characters escaped; [] when empty.
std::string format_argument_list(std::span<const std::string> args);

// Where the program is started from: an absolute path as it is; a bare name found as an
// executable file in the system's program folders, in the order above. A relative path with a
// folder part is refused.
std::expected<std::filesystem::path, std::error_code> resolve_system_program(std::string_view program);

}  // namespace vez
