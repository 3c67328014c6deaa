#pragma once
// The lines of the log file and of the error log.
//
//   log line:        "[2024-03-05 07:08:09] [INFO] message\n"
//   error log line:  "[2024-03-05 07:08:09] context: message\n"
//
// The time is the local time at which the line is built.
#include "vez/logging/log.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace vez {

// "%Y-%m-%d %H:%M:%S" in local time.
std::string local_time_stamp(std::chrono::system_clock::time_point when);

std::string format_log_line(log::Level level, std::string_view message,
                            std::chrono::system_clock::time_point when);

std::string format_error_log_line(std::string_view context, std::string_view message,
                                  std::chrono::system_clock::time_point when);

}  // namespace vez
