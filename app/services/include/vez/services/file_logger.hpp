#pragma once
// The process's logger: every line of level Info or more severe goes to standard output and, once
// the log file's path is known, is appended to the log file.
//
// Until the path is set, the logging thread writes the line to standard output itself, in one
// write. From then on the logger's one writer thread does all the writing, so that threads that
// log (the two directions of the packet pipeline above all) never wait for standard output, the
// file or each other: they build the line and hand it over under a lock held for a moment. The
// writer takes all the lines waiting at once (a batch) and writes them, in the order they were
// handed over, first to standard output and then to the file, whole lines only and up to 64 KiB
// of them in one write. For the file it opens the file, appends the batch and closes it, so a file
// removed or replaced between batches is created again, or appended to, at its path. After a batch
// the writer looks again a millisecond later without being woken (it lingers), so that the
// loggers of a stream of lines pay no wake-up; only when nothing has come does it sleep until a
// logger wakes it. A line logged while nothing else waits is thus written, and the file closed,
// without waiting for more lines: at once when the writer sleeps, or when it looks again. A line's
// time is taken when it is built, so it may be a little earlier than that of the line before it.
//
// The writer also trims the file to its last kLogFileMaxLines lines. A trim becomes due on the
// first append (what an earlier run left) and then whenever kLogFileMaxLines more appends have
// been made, so the file holds at most about twice its bound and a trim rewrites no more lines
// than were appended since the last one: the bytes written stay about twice the bytes logged. A
// due trim waits while lines keep coming: it runs when the writer is about to sleep (its linger
// found no line), or once 1000 appends have been made since it became due, whichever comes first.
// So the file stays below 2 x 2000 + 1000 lines, and a trim that became due runs soon after the
// lines stop (the file then holds between 2000 and 4000 lines until the next one). The file is closed for a trim and opened again after it, so the lines that follow a trim
// go after the kept lines. Appends and trims never overlap (one thread does both), no line is
// lost to a trim, and no thread is started per trim.
//
// A thread that logs many lines at once (a packet loop, once per batch of packets) hands them over
// together through write_batch: one hand-over and one time stamp for all of them.
//
// At most 65536 lines wait for the writer. A thread that logs while that many wait never waits:
// its line is dropped and counted, and the next line handed over is preceded by a Warn line
// saying how many were dropped. A slow disk thus costs lines, never a stalled packet thread.
//
// Install it once with vez::log::set_sink(std::make_shared<FileLogger>()).
#include "vez/logging/log.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vez {

class FileLogger final : public log::Sink {
 public:
  FileLogger();
  // Lets the writer write out and append what it was handed, and end; waits for that (at most
  // kLongestWait), so that the last lines of a program that ends are not lost.
  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  // True for Error, Warn and Info.
  static bool enabled(log::Level level);

  // Builds the line; writes it to standard output, or hands it to the writer once the path is set.
  // Never fails; a line that cannot be written or appended is lost.
  void write(log::Level level, std::string_view target, std::string_view message) override;
  // The batch's lines, stamped with one time, handed over at once (they count as that many lines).
  void write_batch(std::string_view target, const log::LineBatch& lines) override;

  // Flushes standard output: waits until the writer has written to standard output every line
  // handed over before the call (at most kLongestWait; not at all on the writer's own thread),
  // then flushes the stream. A failure is ignored.
  void flush();

  // Waits until the writer has written to standard output and appended to the log file every line
  // handed over before the call (at most kLongestWait, as the destructor; not at all on the
  // writer's own thread), then flushes standard output. For an end of the process that runs no
  // destructors.
  void wait_until_written() override;

  // Sets the log file's path; from now on lines are handed to the writer, which starts now.
  void set_log_path(std::filesystem::path path);

  // Blocks until every line handed over so far has been written to standard output and appended
  // and no trim is due (for tests and an orderly end).
  void wait_for_trims();

 private:
  // Whole lines handed over at once: one line, or a batch's.
  struct Chunk {
    std::string text;
    std::uint64_t lines = 0;
  };
  // Shared with the writer thread, which may outlive the logger by a moment.
  struct Shared {
    std::mutex mutex;  // guards everything below
    std::condition_variable work;     // the writer waits on it for lines
    std::condition_variable idle;     // wait_for_trims and the destructor wait on it
    std::condition_variable printed;  // flush and wait_until_written wait on it
    std::optional<std::filesystem::path> log_path;
    std::vector<Chunk> chunks;       // handed over, not yet taken by the writer
    std::uint64_t waiting_lines = 0; // the lines of `chunks`
    std::vector<std::string> spare_texts;  // texts the writer is done with, for the next batches
    std::uint64_t handed = 0;        // lines handed over since start
    std::uint64_t written_out = 0;   // of those, the ones the writer has written to standard output
    std::uint64_t appended = 0;      // and the ones it has also appended to the file (or tried to)
    bool writer_waiting = false;     // the writer sleeps on `work`: a new line must wake it
    std::uint64_t dropped = 0;       // lines dropped on a full queue since the last one handed over
    int flushes_waiting = 0;         // flush and wait_until_written calls wait on `printed`
    bool writer_busy = false;        // the writer holds lines it has not appended yet, or a trim is due
    bool stopping = false;
    bool writer_started = false;
    bool writer_ended = false;
    std::thread::id writer_id;
  };

  static void writer(std::shared_ptr<Shared> shared);
  // Hands `count` whole lines to the writer (to standard output while there is no writer).
  void hand_over(std::string text, std::size_t count);
  // Waits (at most kLongestWait) until the writer's count `done` covers every line handed over.
  void wait_for_writer(std::uint64_t Shared::* done);

  // The longest flush(), wait_until_written() and the destructor wait for the writer.
  static constexpr std::chrono::seconds kLongestWait{2};

  std::shared_ptr<Shared> shared_;
};

}  // namespace vez
