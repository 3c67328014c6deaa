#include "vez/services/file_logger.hpp"

#include "vez/base/file_descriptor.hpp"
#include "vez/base/file_io.hpp"
#include "vez/services/log_line.hpp"
#include "vez/services/trim_log_file.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>

namespace vez {
namespace {

// A trim becomes due once this many lines have been appended since the last one: the file then
// holds at most twice kLogFileMaxLines lines, and a trim rewrites at most as many lines as were
// appended since the one before it.
constexpr std::uint64_t kTrimAfter = kLogFileMaxLines;
// While lines keep coming, a due trim waits for them to stop, but at most this many appends.
constexpr std::uint64_t kLongestTrimDelay = 1000;
// The most bytes of whole lines put together for one write (a longer line is written alone).
constexpr std::size_t kLargestWrite = 64 * 1024;
// Lines handed over and not yet taken by the writer, at most.
constexpr std::size_t kMostWaitingLines = 65536;
// Texts of batches kept for the loggers' next batches, at most.
constexpr std::size_t kMostSpareTexts = 32;
// After a batch the writer looks again this much later before it sleeps until a logger wakes it.
// Lines mostly come in streams (one or two per packet): while one lasts, the writer takes them
// every kLinger without being woken, and a line logged meanwhile waits no longer than that.
constexpr std::chrono::microseconds kLinger{1000};

// This thread's last time stamp and the second it shows. Kept in a fixed array: a thread-local
// object with a destructor does not survive its thread's end on Windows (docs/windows.md).
struct CachedStamp {
  std::time_t second = -1;
  std::size_t length = 0;
  std::array<char, 64> text{};
};

// The time stamp of this thread's lines, formatted again only when the second has changed
// (formatting local time takes the C library's time-zone lock each time). Valid until the
// thread's next call.
std::string_view current_stamp(std::string& fresh) {
  thread_local CachedStamp cached;
  const auto now = std::chrono::system_clock::now();
  const std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second == cached.second) return std::string_view(cached.text.data(), cached.length);
  fresh = local_time_stamp(now);
  cached.second = -1;  // a stamp too long to keep is formatted again next time
  if (fresh.size() <= cached.text.size()) {
    std::copy(fresh.begin(), fresh.end(), cached.text.begin());
    cached.length = fresh.size();
    cached.second = second;
  }
  return fresh;
}

// Appends the log line, with the given time stamp, to `out`.
void append_line(std::string& out, std::string_view stamp, log::Level level, std::string_view message) {
  out.append("[").append(stamp).append("] [").append(log::level_name(level)).append("] ");
  out.append(message).push_back('\n');
}

// The log line with its time stamp.
std::string build_line(log::Level level, std::string_view message) {
  std::string fresh;
  const std::string_view stamp = current_stamp(fresh);
  std::string line;
  line.reserve(stamp.size() + message.size() + 16);
  append_line(line, stamp, level, message);
  return line;
}

// Lines put together to be written several at a time: whole lines only, up to kLargestWrite bytes
// in one write (a longer line is written alone), so a reader or another appender never finds a
// line cut. Every failure is ignored and the lines lost.
class WholeLineWrites {
 public:
  explicit WholeLineWrites(std::string& pending) : pending_(pending) { pending_.clear(); }
  WholeLineWrites(const WholeLineWrites&) = delete;
  WholeLineWrites& operator=(const WholeLineWrites&) = delete;

  // Adds the line; what was put together before goes to `descriptor()` first when the line would
  // make it too long.
  template <class Descriptor>
  void add(std::string_view line, Descriptor&& descriptor) {
    if (!pending_.empty() && pending_.size() + line.size() > kLargestWrite) write(descriptor);
    pending_.append(line);
  }

  // Writes what was put together to `descriptor()`, which is not asked when nothing was.
  template <class Descriptor>
  void write(Descriptor&& descriptor) {
    if (pending_.empty()) return;
    const int fd = descriptor();
    if (fd >= 0) (void)write_all(fd, pending_);
    pending_.clear();
  }

 private:
  std::string& pending_;  // the writer's, kept from batch to batch
};

template <class Chunks>
void write_to_standard_output(const Chunks& chunks, std::string& pending) {
  WholeLineWrites writes(pending);
  const auto standard_output = [] { return STDOUT_FILENO; };
  for (const auto& chunk : chunks) writes.add(chunk.text, standard_output);
  writes.write(standard_output);
}

// The log file while the writer appends one batch of lines to it: opened at the first write,
// closed when the batch is done or a trim is due (the trim puts a new file in its place, which the
// lines after it must go to). An open that fails is tried again at the next write.
class BatchLogFile {
 public:
  explicit BatchLogFile(const std::filesystem::path& path, std::string& pending) : path_(path), writes_(pending) {}
  BatchLogFile(const BatchLogFile&) = delete;
  BatchLogFile& operator=(const BatchLogFile&) = delete;
  ~BatchLogFile() { close(); }

  void append(std::string_view line) {
    writes_.add(line, [this] { return descriptor(); });
  }

  // Writes what is pending and closes the file.
  void close() {
    writes_.write([this] { return descriptor(); });
    file_.reset();
  }

 private:
  int descriptor() {
    if (!file_.is_open()) {
      if (auto opened = open_for_appending(path_, 0644)) file_ = std::move(*opened);
    }
    return file_.get();  // -1 when it cannot be opened
  }

  const std::filesystem::path& path_;
  WholeLineWrites writes_;
  FileDescriptor file_;
};

}  // namespace

FileLogger::FileLogger() : shared_(std::make_shared<Shared>()) {}

FileLogger::~FileLogger() {
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;  // the writer writes out what it was handed, then ends
  shared_->work.notify_all();
  if (!shared_->writer_started || std::this_thread::get_id() == shared_->writer_id) return;
  shared_->idle.wait_for(lock, kLongestWait, [&] { return shared_->writer_ended; });
}

bool FileLogger::enabled(log::Level level) {
  return static_cast<int>(level) <= static_cast<int>(log::Level::Info);
}

void FileLogger::write(log::Level level, std::string_view, std::string_view message) {
  if (!enabled(level)) return;
  hand_over(build_line(level, message), 1);
}

void FileLogger::write_batch(std::string_view, const log::LineBatch& lines) {
  std::string text;
  {
    // A text the writer is done with, its memory kept: a stream of batches allocates nothing.
    std::lock_guard lock(shared_->mutex);
    if (!shared_->spare_texts.empty()) {
      text = std::move(shared_->spare_texts.back());
      shared_->spare_texts.pop_back();
    }
  }
  std::string fresh;
  const std::string_view stamp = current_stamp(fresh);
  std::size_t count = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!enabled(lines.level(i))) continue;
    append_line(text, stamp, lines.level(i), lines.message(i));
    ++count;
  }
  if (count > 0) hand_over(std::move(text), count);
}

void FileLogger::hand_over(std::string text, std::size_t count) {
  bool wake = false;
  {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->log_path) {
      // No writer yet: straight to the descriptor in one write, so the lines are out at once.
      lock.unlock();
      (void)write_all(STDOUT_FILENO, text);
      return;
    }
    // A logger never waits for the writer: with the queue full its lines are dropped and counted,
    // and the next lines that find room are preceded by one that says how many went.
    if (shared_->waiting_lines + count > kMostWaitingLines) {
      shared_->dropped += count;
      return;
    }
    if (shared_->dropped > 0) {
      shared_->chunks.push_back(Chunk{build_line(log::Level::Warn, fmt::format("{} log lines were dropped: the log file "
                                                                                "could not keep up",
                                                                                shared_->dropped)),
                                      1});
      ++shared_->handed;
      ++shared_->waiting_lines;
      shared_->dropped = 0;
    }
    shared_->chunks.push_back(Chunk{std::move(text), count});
    shared_->handed += count;
    shared_->waiting_lines += count;
    // A busy writer finds the lines when it looks again; only a sleeping one is woken.
    wake = shared_->writer_waiting;
    shared_->writer_waiting = false;
  }
  if (wake) shared_->work.notify_one();
}

void FileLogger::flush() {
  wait_for_writer(&Shared::written_out);
  std::fflush(stdout);
}

void FileLogger::wait_until_written() {
  wait_for_writer(&Shared::appended);
  std::fflush(stdout);
}

void FileLogger::wait_for_writer(std::uint64_t Shared::* done) {
  std::unique_lock lock(shared_->mutex);
  // The writer's own thread would wait for itself; after the writer (or without one) nothing
  // written by it can come any more.
  if (!shared_->writer_started || shared_->writer_ended || std::this_thread::get_id() == shared_->writer_id ||
      (*shared_).*done >= shared_->handed)
    return;
  const std::uint64_t logged = shared_->handed;
  ++shared_->flushes_waiting;
  shared_->work.notify_one();  // a lingering writer takes the lines now
  shared_->printed.wait_for(lock, kLongestWait, [&] { return (*shared_).*done >= logged || shared_->writer_ended; });
  --shared_->flushes_waiting;
}

void FileLogger::set_log_path(std::filesystem::path path) {
  std::lock_guard lock(shared_->mutex);
  shared_->log_path = std::move(path);
  if (shared_->writer_started) return;
  try {
    std::thread thread(&FileLogger::writer, shared_);
    shared_->writer_id = thread.get_id();
    thread.detach();
    shared_->writer_started = true;
  } catch (const std::system_error&) {
    // Without its writer the logger cannot write anything: a fatal condition, as a poisoned lock.
    std::fputs("FileLogger: no thread for the log file's writer\n", stderr);
    std::abort();
  }
}

void FileLogger::wait_for_trims() {
  std::unique_lock lock(shared_->mutex);
  shared_->idle.wait(lock, [&] {
    return !shared_->writer_started || shared_->writer_ended || (shared_->chunks.empty() && !shared_->writer_busy);
  });
}

void FileLogger::writer(std::shared_ptr<Shared> shared) {
  pthread_setname_np(pthread_self(), "vez log");
  std::uint64_t log_write_count = 0;  // appends since start (attempts, whether or not they succeeded)
  std::uint64_t since_trim = 0;      // appends since the last trim
  bool trim_due = false;          // the first append, or kTrimAfter appends since the last trim, made
  std::uint64_t due_since = 0;    // appends made since the trim became due
  std::vector<Chunk> taken;
  std::string pending;            // lines put together for one write
  bool lingered = false;          // the writer has looked again after its last batch
  std::unique_lock lock(shared->mutex);
  for (;;) {
    if (shared->chunks.empty()) {
      if (!trim_due) {
        shared->writer_busy = false;
        shared->idle.notify_all();
      }
      if (!lingered && !shared->stopping) {
        // Loggers do not wake the writer meanwhile: the lines of a stream cost them no wake-up.
        lingered = true;
        shared->work.wait_for(lock, kLinger, [&] {
          return shared->stopping || (shared->flushes_waiting > 0 && !shared->chunks.empty());
        });
        continue;
      }
      // Nothing came while the writer lingered: it is about to sleep (or to end), the time for a
      // trim that waited for the lines to stop.
      if (trim_due) {
        const std::filesystem::path path = *shared->log_path;
        lock.unlock();
        log_trim_job(path);
        trim_due = false;
        due_since = 0;
        since_trim = 0;
        lock.lock();
        continue;
      }
      if (shared->stopping) break;
      shared->writer_waiting = true;
      shared->work.wait(lock, [&] { return !shared->chunks.empty() || shared->stopping; });
      shared->writer_waiting = false;
      continue;
    }
    lingered = false;
    taken.swap(shared->chunks);
    std::uint64_t taken_lines = 0;
    for (const Chunk& chunk : taken) taken_lines += chunk.lines;
    shared->waiting_lines -= taken_lines;
    shared->writer_busy = true;
    const std::filesystem::path path = *shared->log_path;
    lock.unlock();

    write_to_standard_output(taken, pending);
    lock.lock();
    shared->written_out += taken_lines;
    if (shared->flushes_waiting > 0) shared->printed.notify_all();
    lock.unlock();

    {
      BatchLogFile file(path, pending);
      for (const Chunk& chunk : taken) {
        file.append(chunk.text);
        // The first append trims what an earlier run left; then every kTrimAfter appends.
        const bool first = log_write_count == 0;
        log_write_count += chunk.lines;
        if (!first) since_trim += chunk.lines;
        if (first || since_trim >= kTrimAfter) trim_due = true;
        if (trim_due) due_since += chunk.lines;
        // While lines keep coming the trim waits, but only so long.
        if (trim_due && due_since >= kLongestTrimDelay) {
          file.close();
          log_trim_job(path);
          trim_due = false;
          due_since = 0;
          since_trim = 0;
        }
      }
    }
    lock.lock();
    shared->appended += taken_lines;
    if (shared->flushes_waiting > 0) shared->printed.notify_all();
    for (Chunk& chunk : taken) {
      if (shared->spare_texts.size() >= kMostSpareTexts || chunk.text.capacity() > kLargestWrite) break;
      chunk.text.clear();
      shared->spare_texts.push_back(std::move(chunk.text));
    }
    taken.clear();
  }
  shared->writer_busy = false;
  shared->writer_ended = true;
  shared->idle.notify_all();
  shared->printed.notify_all();
}

}  // namespace vez
