#pragma once
// The process's logger: every line of level Info or more severe goes to standard output and, once
// the log file's path is known, is appended to the log file.
//
// The file is opened, appended to and closed for every line. On the first append and on every
// hundredth after it the logger starts a short detached thread that cuts the file down to its last
// kLogFileMaxLines lines. That trim holds the same lock as the appends for its read and rewrite,
// so a line appended while a trim is pending is never lost and two trims never overlap.
//
// Install it once with vez::log::set_sink(std::make_shared<FileLogger>()).
#include "vez/logging/log.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace vez {

class FileLogger final : public log::Sink {
 public:
  FileLogger();
  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  // True for Error, Warn and Info.
  static bool enabled(log::Level level);

  // Builds the line, writes it to standard output, then appends it to the log file when the path
  // is set. Never fails; a line that cannot be appended is lost.
  void write(log::Level level, std::string_view target, std::string_view message) override;

  // Flushes standard output; a failure is ignored.
  void flush();

  // Sets the log file's path; from now on lines are also appended to it.
  void set_log_path(std::filesystem::path path);

  // Blocks until no trim started by this logger is pending or running (for an orderly end).
  void wait_for_trims();

 private:
  // Shared with the detached trim threads, which may outlive the logger.
  struct Shared {
    std::mutex mutex;  // guards log_path, running_trims and every append to and rewrite of the file
    std::optional<std::filesystem::path> log_path;
    int running_trims = 0;
    std::condition_variable trims_done;
  };

  void start_trim(const std::filesystem::path& path);  // called with shared_->mutex held

  std::shared_ptr<Shared> shared_;
  // Attempts to append a line to the file since start; never reset.
  std::atomic<std::uint64_t> log_write_count_{0};
};

}  // namespace vez
