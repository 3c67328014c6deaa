#include "vez/services/file_logger.hpp"

#include "vez/base/file_io.hpp"
#include "vez/services/log_line.hpp"
#include "vez/services/trim_log_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

namespace vez {
namespace {

constexpr std::uint64_t kTrimEvery = 100;

}  // namespace

FileLogger::FileLogger() : shared_(std::make_shared<Shared>()) {}

FileLogger::~FileLogger() = default;

bool FileLogger::enabled(log::Level level) {
  return static_cast<int>(level) <= static_cast<int>(log::Level::Info);
}

void FileLogger::write(log::Level level, std::string_view, std::string_view message) {
  if (!enabled(level)) return;
  const std::string line = format_log_line(level, message, std::chrono::system_clock::now());

  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  std::lock_guard lock(shared_->mutex);
  if (!shared_->log_path) return;
  (void)append_to_file(*shared_->log_path, line, 0644);
  if (log_write_count_.fetch_add(1) % kTrimEvery == 0) start_trim(*shared_->log_path);
}

void FileLogger::flush() { std::fflush(stdout); }

void FileLogger::set_log_path(std::filesystem::path path) {
  std::lock_guard lock(shared_->mutex);
  shared_->log_path = std::move(path);
}

void FileLogger::wait_for_trims() {
  std::unique_lock lock(shared_->mutex);
  shared_->trims_done.wait(lock, [&] { return shared_->running_trims == 0; });
}

void FileLogger::start_trim(const std::filesystem::path& path) {
  ++shared_->running_trims;
  try {
    std::thread([shared = shared_, path] {
      std::lock_guard lock(shared->mutex);
      trim_log_file(path, kLogFileMaxLines);
      if (--shared->running_trims == 0) shared->trims_done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the trim: the file is cut at a later hundredth append; logging goes on.
    --shared_->running_trims;
  }
}

}  // namespace vez
