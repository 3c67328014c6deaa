#pragma once
// Collects the log lines written while it exists (it replaces the log sink, and puts the
// standard-output sink back at its end).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vez/logging/log.hpp"

namespace vez::testing {

struct LogLine {
  log::Level level;
  std::string target;
  std::string message;
};

class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<Sink>()) { log::set_sink(sink_); }
  ~CapturedLog() { log::set_sink(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard guard(sink_->mutex);
    return sink_->lines;
  }

 private:
  struct Sink final : log::Sink {
    void write(log::Level level, std::string_view target, std::string_view message) override {
      std::lock_guard guard(mutex);
      lines.push_back({level, std::string(target), std::string(message)});
    }
    mutable std::mutex mutex;
    std::vector<LogLine> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace vez::testing
