/*
 * Builds the text of log lines. Both formatters put the local time first and end with a line feed,
 * so a result is a whole line unless the message holds line feeds itself.
 */
#include "vez/services/log_line.hpp"

#include <fmt/format.h>

#include <ctime>

namespace vez {

std::string local_time_stamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // localtime_r fills this function's own struct, so threads that format lines at once share no
  // buffer.
  localtime_r(&seconds, &local);
  char stamp[32];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(stamp, length);
}

std::string format_log_line(log::Level level, std::string_view message,
                            std::chrono::system_clock::time_point when) {
  return fmt::format("[{}] [{}] {}\n", local_time_stamp(when), log::level_name(level), message);
}

std::string format_error_log_line(std::string_view context, std::string_view message,
                                  std::chrono::system_clock::time_point when) {
  return fmt::format("[{}] {}: {}\n", local_time_stamp(when), context, message);
}

}  // namespace vez
