/*
 * Runs a program by name and turns the outcome into success or an error text. The name is first
 * resolved to a path, then run_program starts it with the arguments. A failed lookup, a failed
 * start and a bad exit status each go to the log and the error log before the same text returns to
 * the caller.
 */
#include "vez/services/system_command.hpp"

#include "vez/base/program_runner.hpp"
#include "vez/base/quoted_text.hpp"
#include "vez/base/utf8_text.hpp"
#include "vez/logging/log.hpp"
#include "vez/services/error_log.hpp"
#include "system_programs.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace vez {
namespace {

constexpr std::string_view kLogTarget = "services::system_command";

// An exit code of 2 gives "Some(2)", a missing one "None".
std::string status_text(const std::optional<std::int32_t>& exit_code) {
  return exit_code ? fmt::format("Some({})", *exit_code) : std::string("None");
}

}  // namespace

std::string format_argument_list(std::span<const std::string> args) {
  std::string text = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != 0) text += ", ";
    text += quote_text(args[i]);
  }
  text.push_back(']');
  return text;
}

std::expected<std::filesystem::path, std::error_code> resolve_system_program(std::string_view program) {
  const std::filesystem::path given(program);
  // An absolute path is not checked here; if it cannot be run, that shows when run_program tries
  // it.
  if (given.is_absolute()) return given;
  // A relative path such as "bin/tool" is refused, so the working folder never decides which
  // program runs.
  if (program.empty() || has_folder_part(program)) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // The order of the folders matters: the first one with a match wins.
  for (const std::filesystem::path& folder : system_program_folders()) {
    if (auto found = program_in(folder, program)) return std::move(*found);
  }
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

std::expected<void, std::string> run_system_command(std::string_view program,
                                                    const std::vector<std::string>& args,
                                                    const std::filesystem::path& error_log_path) {
  const std::string arg_list = format_argument_list(args);

  const auto path = resolve_system_program(program);
  // A failed lookup takes the same error type as a failed start, so one branch below reports both.
  const auto finished = path ? run_program(*path, program, args)
                             : std::expected<ProgramResult, std::error_code>(std::unexpect, path.error());
  if (!finished) {
    std::string text = fmt::format("Failed to start command {} {}: {}", program, arg_list,
                                   finished.error().message());
    log::error(kLogTarget, "{}", text);
    append_error_log(error_log_path, fmt::format("Command exec error: {}", program), text);
    return std::unexpected(std::move(text));
  }

  // An empty exit code also compares unequal to 0, so a program that ended without one counts as
  // failed.
  if (finished->exit_code != 0) {
    const std::string out = decode_utf8_lossy(finished->out);
    const std::string err = decode_utf8_lossy(finished->err);
    std::string text = fmt::format("Command failed with status {}: {} {}\nstdout: {}\nstderr: {}",
                                   status_text(finished->exit_code), program, arg_list,
                                   trim_white_space(out), trim_white_space(err));
    log::error(kLogTarget, "{}", text);
    append_error_log(error_log_path, fmt::format("Command failed: {}", program), text);
    // The text is moved out only here, after both logs have used it.
    return std::unexpected(std::move(text));
  }

  log::info(kLogTarget, "Command successful: {} {}", program, arg_list);
  return {};
}

}  // namespace vez
