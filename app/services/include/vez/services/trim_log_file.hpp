#pragma once
// Cutting a text file down to its last lines.
#include <cstddef>
#include <filesystem>

namespace vez {

// The number of lines the log file is cut down to.
inline constexpr std::size_t kLogFileMaxLines = 2000;

// Keeps only the last `max_lines` lines of the file. A line ends at a line feed (a carriage return
// right before it belongs to the ending). A file of no more than `max_lines` lines is left as it
// is, byte for byte; a longer one is replaced by its last `max_lines` lines, each ended by a line
// feed. A file that cannot be read, or is not UTF-8 text, is never touched. Every failure is
// silent. The caller keeps appends away while it runs (see FileLogger).
void trim_log_file(const std::filesystem::path& path, std::size_t max_lines);

// The logger's trim of its file: trim_log_file(path, kLogFileMaxLines).
void log_trim_job(const std::filesystem::path& path);

}  // namespace vez
