#pragma once
// The logging facade every part of the program writes through.
//
// A line has a level, a target (a module path such as "application::event_loop", or the program's
// own name) and a message. Only Info and above are ever formatted or written: Debug lines cost one
// comparison. Control characters in a message are escaped before a sink sees it (line_safety.hpp),
// so a line is always one line. Where the lines end up is decided by the installed sink (the desktop client installs
// its file logger; until then lines go to standard output in the same format).
#include <fmt/format.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vez::log {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3 };

// The bracketed level name of a log line: "ERROR", "WARN", "INFO", "DEBUG".
std::string_view level_name(Level level);

// The most detailed level that is written. Fixed at Info.
inline constexpr Level kMaxLevel = Level::Info;

constexpr bool enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(kMaxLevel); }

// Lines that one thread gathers and hands to the sink together: a packet loop logs every packet
// of a batch into one and flushes it once per batch. The messages are formatted into one buffer
// kept from flush to flush (a steady stream allocates nothing per line) and escaped as `write`
// escapes them; `flush` hands them to the installed sink in one call, in their order, as though
// each had been written on its own at that moment. Not thread-safe: one per thread.
class LineBatch {
 public:
  template <typename... Args>
  void add(Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level)) return;
    const std::size_t begin = text_.size();
    fmt::format_to(fmt::appender(text_), format, std::forward<Args>(args)...);
    escape_from(begin);
    entries_.push_back(Entry{level, begin, text_.size()});
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) {
    add(Level::Error, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) {
    add(Level::Info, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void debug(fmt::format_string<Args...> format, Args&&... args) {
    add(Level::Debug, format, std::forward<Args>(args)...);
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Level level(std::size_t i) const { return entries_[i].level; }
  std::string_view message(std::size_t i) const {
    return std::string_view(text_.data() + entries_[i].begin, entries_[i].end - entries_[i].begin);
  }

  // Hands the lines to the installed sink under `target` and empties the batch (its memory kept).
  void flush(std::string_view target);

 private:
  struct Entry {
    Level level;
    std::size_t begin;
    std::size_t end;
  };
  // Escapes the message that starts at `begin`, in place, where it holds anything to escape.
  void escape_from(std::size_t begin);

  fmt::memory_buffer text_;
  std::vector<Entry> entries_;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
  // Every line of the batch, in order; by default one `write` each. A sink that can take them at
  // once (one hand-over for all) does so.
  virtual void write_batch(std::string_view target, const LineBatch& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) write(lines.level(i), target, lines.message(i));
  }
  // Returns once every line written before the call is out in every place the sink puts it (a
  // sink that writes later, on a thread of its own, waits for that, within a bound of its own).
  virtual void wait_until_written() {}
};

// Replaces the sink; nullptr restores the standard-output sink.
void set_sink(std::shared_ptr<Sink> sink);

// The installed sink's wait_until_written: for a process that is about to end at once, without
// running its destructors.
void wait_until_written();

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
