/*
 * Passes log lines to one process-wide sink, standard output until another is set, which can be
 * swapped while other threads write. Single lines are filtered and escaped here; batched lines
 * were escaped when added, so a flush hands them over as they are.
 */
#include "vez/logging/log.hpp"

#include "vez/logging/line_safety.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace vez::log {
namespace {

class StdoutSink final : public Sink {
 public:
  void write(Level level, std::string_view, std::string_view message) override {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::lock_guard lock(mutex_);
    fmt::print(stdout, "[{}] [{}] {}\n", stamp, level_name(level), message);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

std::shared_ptr<Sink> stdout_sink() {
  static auto sink = std::make_shared<StdoutSink>();
  return sink;
}

// Built on first use, so a line logged during static initialisation still finds a sink.
std::atomic<std::shared_ptr<Sink>>& current() {
  static std::atomic<std::shared_ptr<Sink>> sink{stdout_sink()};
  return sink;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "INFO";
}

void set_sink(std::shared_ptr<Sink> sink) { current().store(sink ? std::move(sink) : stdout_sink()); }

void wait_until_written() { current().load()->wait_until_written(); }

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  // Every line stays one line, whatever text from outside it carries.
  if (needs_escaping(message)) {
    // The loaded pointer lives until the call returns, so a sink replaced meanwhile is not
    // destroyed under it.
    current().load()->write(level, target, escape_control_characters(message));
    return;
  }
  current().load()->write(level, target, message);
}

void LineBatch::escape_from(std::size_t begin) {
  const std::string_view written(text_.data() + begin, text_.size() - begin);
  if (!needs_escaping(written)) return;
  // `written` points into the buffer cut and refilled below, hence the separate string: with
  // `begin` 10, a three-byte message holding one line feed becomes four bytes, ending at 14.
  const std::string escaped = escape_control_characters(written);
  text_.resize(begin);
  text_.append(escaped.data(), escaped.data() + escaped.size());
}

void LineBatch::flush(std::string_view target) {
  if (entries_.empty()) return;
  current().load()->write_batch(target, *this);
  // Cleared only after the sink returns, as its message views point into this buffer.
  text_.clear();
  entries_.clear();
}

}  // namespace vez::log
