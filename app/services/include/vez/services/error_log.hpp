#pragma once
// The error log: one time-stamped line for each failure that a command turns into the one generic
// sentence the user sees. It is the file "error_log" in the folder of the path handed in (every
// caller hands in the configuration file's path, so it lies beside that file).
//
// A context label names the command and the failed step in parentheses, for example
// "join_network (bind UDP transport)"; the system command runner uses "Command failed: " or
// "Command exec error: " followed by the program name.
#include <fmt/format.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace vez {

// The one generic sentence the user sees for an unexpected failure.
inline constexpr std::string_view kUnexpectedErrorSentence =
    "An unexpected internal error occurred. Please refer to the log file for details.";

// The lines the error log is cut down to, as the log file is.
inline constexpr std::size_t kErrorLogMaxLines = 2000;
// The most bytes of an answer's body that one entry quotes.
inline constexpr std::size_t kQuotedBodyLimit = 4096;

// Appends "[time] context: message" to the error log beside `path`. A path without a containing
// folder (empty, or a root) writes nothing; a bare file name writes into the working folder.
// Bytes that are not UTF-8 go in as U+FFFD, so that the file stays text. The first append and
// then every hundredth cut the file down to its last kErrorLogMaxLines lines (appends of this
// process wait meanwhile, so no line is lost to a cut). Never fails to its caller; the line goes
// to no other place.
void append_error_log(const std::filesystem::path& path, std::string_view context,
                      std::string_view message);

// What an entry quotes of an answer's body: the body itself, or its first kQuotedBodyLimit bytes
// (cut before a character that would not fit whole) and the mark " [... {n} more bytes]".
std::string quoted_body(std::string_view body);

// Writes the error's text to the error log under `context` and returns the generic sentence.
std::string internal_error_text(const std::filesystem::path& config_path, std::string_view context,
                                std::string_view error_text);

// The same for any error that has a display text ("{}").
template <typename Error>
  requires fmt::is_formattable<std::remove_cvref_t<Error>>::value
std::string internal_error(const std::filesystem::path& config_path, std::string_view context,
                           Error&& error) {
  return internal_error_text(config_path, context, fmt::format("{}", std::forward<Error>(error)));
}

}  // namespace vez
