#pragma once
// The process's logger: every line of level Info or more severe goes to standard output and, once
// the log file's path is known, is appended to the log file.
//
// The line is built and written to standard output on the logging thread; the append to the file
// is done by the logger's one writer thread, so that threads that log (the two directions of the
// packet pipeline above all) never wait for the file or for each other: they hand the line over
// under a lock held for a moment. The writer appends the lines in the order they were handed
// over. It takes all the lines waiting at once (a batch), opens the file, appends the batch's
// lines (whole lines only, up to 64 KiB of them in one write) and closes the file, so a file
// removed or replaced between batches is created again, or appended to, at its path. After a
// batch the writer looks again a millisecond later without being woken, so that the loggers of a
// stream of lines pay no wake-up; only when nothing has come does it sleep until a logger wakes
// it. A line logged while nothing else waits is thus written, and the file closed, without
// waiting for more lines: at once when the writer sleeps, or when it looks again.
//
// The writer also trims the file to its last kLogFileMaxLines lines, on the first append and then
// whenever 100 more appends have been made; the file is closed for the trim and opened again
// after it, so the lines that follow a trim go after the kept lines. Appends and trims never
// overlap (one thread does both), no line is lost to a trim, and no thread is started per trim.
// While lines come faster than the writer appends them, trims are put off (coalesced) until the
// writer has caught up, but never by more than 1000 appends, so the file stays below 3100 lines.
// At most 65536 lines wait for the writer; a thread that logs while that many wait is held until
// the writer has taken them (as if it appended its line itself).
//
// Install it once with vez::log::set_sink(std::make_shared<FileLogger>()).
#include "vez/logging/log.hpp"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  // Blocks until every line handed over so far has been appended and no trim is due (for tests and
  // an orderly end).
  void wait_for_trims();

 private:
  // Shared with the writer thread, which may outlive the logger by a moment.
  struct Shared {
    std::mutex mutex;  // guards everything below
    std::condition_variable work;  // the writer waits on it for lines
    std::condition_variable idle;  // wait_for_trims waits on it
    std::condition_variable room;  // loggers wait on it while too many lines wait
    std::optional<std::filesystem::path> log_path;
    std::vector<std::string> lines;  // handed over, not yet taken by the writer
    bool writer_waiting = false;     // the writer sleeps on `work`: a new line must wake it
    int loggers_waiting = 0;         // loggers wait on `room`
    bool writer_busy = false;        // the writer holds lines it has not appended yet
    bool stopping = false;
    bool writer_started = false;
  };

  static void writer(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace vez
