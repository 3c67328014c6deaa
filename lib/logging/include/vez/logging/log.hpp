#pragma once
// The logging facade every part of the program writes through.
//
// A line has a level, a target (a module path such as "application::event_loop", or the program's
// own name) and a message. Only Info and above are ever formatted or written: Debug lines cost one
// comparison. Control characters in a message are escaped before a sink sees it (line_safety.hpp),
// so a line is always one line. Where the lines end up is decided by the installed sink (the desktop client installs
// its file logger; until then lines go to standard output in the same format).
#include <fmt/format.h>

#include <memory>
#include <string_view>

namespace vez::log {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3 };

// The bracketed level name of a log line: "ERROR", "WARN", "INFO", "DEBUG".
std::string_view level_name(Level level);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
  // Returns once every line written before the call is out in every place the sink puts it (a
  // sink that writes later, on a thread of its own, waits for that, within a bound of its own).
  virtual void wait_until_written() {}
};

// Replaces the sink; nullptr restores the standard-output sink.
void set_sink(std::shared_ptr<Sink> sink);

// The installed sink's wait_until_written: for a process that is about to end at once, without
// running its destructors.
void wait_until_written();

// The most detailed level that is written. Fixed at Info.
inline constexpr Level kMaxLevel = Level::Info;

constexpr bool enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(kMaxLevel); }

void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}

}  // namespace vez::log
