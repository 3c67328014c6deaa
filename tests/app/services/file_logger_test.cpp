#include "vez/services/file_logger.hpp"

#include "vez/base/file_descriptor.hpp"
#include "vez/services/log_line.hpp"
#include "vez/services/trim_log_file.hpp"
#include "log_text.hpp"
#include "temp_folder.hpp"
#include "trim_counter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vez {
namespace {

using vez::testing::after_stamp;
using vez::testing::lines_of;
using vez::testing::read_file;
using vez::testing::TempFolder;
using vez::testing::TrimCounter;
using vez::testing::write_file;

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::chrono::system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(LogLine, LocalTimeLevelWordAndMessage) {
  const auto when = at(2024, 3, 5, 7, 8, 9);
  {
    ScopedTimeZone utc("UTC0");
    EXPECT_EQ(format_log_line(log::Level::Error, "boom", when), "[2024-03-05 07:08:09] [ERROR] boom\n");
    EXPECT_EQ(format_log_line(log::Level::Warn, "careful", when), "[2024-03-05 07:08:09] [WARN] careful\n");
    EXPECT_EQ(format_log_line(log::Level::Info, "", when), "[2024-03-05 07:08:09] [INFO] \n");
    EXPECT_EQ(format_error_log_line("join_network (request)", "timed out", when),
              "[2024-03-05 07:08:09] join_network (request): timed out\n");
  }
  {
    ScopedTimeZone east("XYZ-2");  // two hours ahead of UTC: the stamp is local time
    EXPECT_EQ(format_log_line(log::Level::Info, "m", at(2023, 12, 31, 23, 0, 0)),
              "[2024-01-01 01:00:00] [INFO] m\n");
  }
}

// Every FileLogger test keeps its standard output to itself.
class FileLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { ::testing::internal::CaptureStdout(); }
  void TearDown() override {
    log::set_sink(nullptr);
    if (!stdout_taken_) ::testing::internal::GetCapturedStdout();
  }
  std::string take_stdout() {
    stdout_taken_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

  TempFolder folder_;
  bool stdout_taken_ = false;
};

TEST_F(FileLoggerTest, InfoAndAboveGoToStandardOutputAndFileDebugNowhere) {
  auto logger = std::make_shared<FileLogger>();
  const auto file = folder_ / "vizara-vez.log";
  logger->set_log_path(file);
  log::set_sink(logger);

  log::error("application::event_loop", "an error {}", 1);
  log::warn("ostrel_vpn", "a warning {}", 2);
  log::info("infrastructure::transport::stun_client", "[WebSocket] an info {}", 3);
  log::debug("ostrel_vpn", "a debug line");
  logger->write(log::Level::Debug, "ostrel_vpn", "a debug record handed in directly");
  logger->wait_for_trims();

  EXPECT_FALSE(FileLogger::enabled(log::Level::Debug));
  const std::array<std::string_view, 3> expected = {
      "[ERROR] an error 1",
      "[WARN] a warning 2",
      "[INFO] [WebSocket] an info 3",
  };
  for (const std::string& text : {read_file(file), take_stdout()}) {
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), expected.size()) << text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(after_stamp(lines[i]), expected[i]) << lines[i];
    }
    EXPECT_TRUE(text.ends_with('\n'));
  }
}

TEST_F(FileLoggerTest, BeforeThePathIsSetStandardOutputOnlyThenFirstAppendTrims) {
  const auto file = folder_ / "vizara-vez.log";
  std::string old;
  for (int i = 1; i <= 2500; ++i) old += "old " + std::to_string(i) + "\n";
  write_file(file, old);

  FileLogger logger;
  logger.write(log::Level::Info, "ostrel_vpn", "before the path");
  EXPECT_EQ(read_file(file), old);

  logger.set_log_path(file);
  logger.write(log::Level::Info, "ostrel_vpn", "first append");
  logger.wait_for_trims();

  const std::vector<std::string> lines = lines_of(read_file(file));
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.front(), "old 502");
  EXPECT_TRUE(lines.back().ends_with("] [INFO] first append")) << lines.back();
  const std::string out = take_stdout();
  EXPECT_NE(out.find("[INFO] before the path\n"), std::string::npos);
  EXPECT_NE(out.find("[INFO] first append\n"), std::string::npos);
}

TEST_F(FileLoggerTest, LogFileThatCannotBeOpenedFailsNothing) {
  const auto not_a_file = folder_ / "vizara-vez.log";
  std::filesystem::create_directory(not_a_file);
  FileLogger logger;
  logger.set_log_path(not_a_file);
  for (int i = 0; i < 250; ++i) logger.write(log::Level::Warn, "ostrel_vpn", "still logging");
  logger.wait_for_trims();  // trims were started and ended without harm
  EXPECT_TRUE(std::filesystem::is_directory(not_a_file));
  EXPECT_EQ(lines_of(take_stdout()).size(), 250u);
}

// Whether this process holds a descriptor of the file at `path`.
bool process_holds(const std::filesystem::path& path) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry.path(), unreadable) == path) return true;
  }
  return false;
}

// A line logged alone, with nothing after it, is not left waiting for more: it reaches the file
// and the file is closed again, without anyone waiting for the logger.
TEST_F(FileLoggerTest, ALoneLineIsWrittenAndTheFileClosedWithoutMoreLines) {
  const auto file = folder_ / "vizara-vez.log";
  FileLogger logger;
  logger.set_log_path(file);
  for (const char* message : {"first alone", "second alone"}) {
    logger.write(log::Level::Info, "ostrel_vpn", message);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((read_file(file).find(message) == std::string::npos || process_holds(file)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_NE(read_file(file).find(std::string("] [INFO] ") + message + "\n"), std::string::npos) << message;
    EXPECT_FALSE(process_holds(file)) << "the log file is still open after " << message;
  }
}

// A packet loop's batches: each batch's lines go out together, between the single lines logged
// before and after it, in order, to standard output and the file; they count as that many lines
// for the trim (the file ends with its last 2000 lines).
TEST_F(FileLoggerTest, BatchesOfLinesKeepTheirPlaceAndCountForTheTrim) {
  auto logger = std::make_shared<FileLogger>();
  const auto file = folder_ / "vizara-vez.log";
  logger->set_log_path(file);
  log::set_sink(logger);
  // Enough lines for more than one trim whether or not the writer keeps up with them: counted by
  // the batch (an append each) there would be one trim, at the first, and the file would keep
  // every line after it.
  constexpr int kBatches = 100;
  constexpr int kPerBatch = 64;
  std::vector<std::string> expected;
  log::LineBatch batch;
  for (int b = 0; b < kBatches; ++b) {
    log::info("ostrel_vpn", "single {}", b);
    expected.push_back("[INFO] single " + std::to_string(b));
    for (int i = 0; i < kPerBatch; ++i) {
      batch.info("Sent VPN packet {} of batch {}", i, b);
      expected.push_back("[INFO] Sent VPN packet " + std::to_string(i) + " of batch " + std::to_string(b));
    }
    batch.debug("never written");
    batch.flush("application::event_loop");
  }
  logger->wait_for_trims();
  log::set_sink(nullptr);

  const std::vector<std::string> printed = lines_of(take_stdout());
  ASSERT_EQ(printed.size(), expected.size());
  for (std::size_t i = 0; i < printed.size(); ++i) ASSERT_EQ(after_stamp(printed[i]), expected[i]) << i;
  // Between trims the file grows to at most twice its bound and a thousand lines more; what it
  // keeps is the last lines, whole and in order.
  const std::vector<std::string> kept = lines_of(read_file(file));
  ASSERT_GE(kept.size(), kLogFileMaxLines);
  ASSERT_LE(kept.size(), 2 * kLogFileMaxLines + 1000);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ASSERT_EQ(after_stamp(kept[i]), expected[expected.size() - kept.size() + i]) << i;
  }
}

// Writers log while trims run; afterwards every writer's surviving lines must be an unbroken run
// that ends with its last line, and a final trim must leave exactly the newest 2000 lines.
TEST_F(FileLoggerTest, TrimmingWithConcurrentWritersLosesNothing) {
  constexpr int kWriters = 8;
  constexpr int kLinesEach = 600;
  const auto file = folder_ / "vizara-vez.log";
  FileLogger logger;
  logger.set_log_path(file);

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&logger, w] {
      for (int i = 0; i < kLinesEach; ++i) {
        logger.write(log::Level::Info, "ostrel_vpn", fmt::format("writer {} line {}", w, i));
      }
    });
  }
  for (std::thread& t : writers) t.join();
  logger.wait_for_trims();

  // The file now holds at least the newest 2000 lines and everything appended after the last trim.
  const std::vector<std::string> before_final = lines_of(read_file(file));
  ASSERT_GE(before_final.size(), 2000u);

  // One more line goes after what is there; the file stays within twice its bound.
  logger.write(log::Level::Info, "ostrel_vpn", "final line");
  logger.wait_for_trims();
  const std::vector<std::string> lines = lines_of(read_file(file));
  ASSERT_GE(lines.size(), 2000u);
  ASSERT_LE(lines.size(), 2u * 2000u);
  EXPECT_TRUE(lines.back().ends_with("] [INFO] final line"));
  // A trim meanwhile only cut the oldest lines of what was there before it.
  EXPECT_TRUE(std::equal(lines.begin(), lines.end() - 1, before_final.end() - static_cast<std::ptrdiff_t>(lines.size() - 1)));

  std::map<int, std::vector<int>> seen;  // writer -> its line numbers in file order
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const auto message = after_stamp(lines[i]);
    int writer = -1;
    int number = -1;
    char rest = 0;
    ASSERT_TRUE(message && std::sscanf(std::string(*message).c_str(), "[INFO] writer %d line %d%c",
                                       &writer, &number, &rest) == 2)
        << "malformed line: " << lines[i];
    seen[writer].push_back(number);
  }
  for (const auto& [writer, numbers] : seen) {
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      EXPECT_EQ(numbers[i], kLinesEach - static_cast<int>(numbers.size()) + static_cast<int>(i))
          << "writer " << writer << " lost a line";
    }
  }
}

// Each writer's line numbers in the order of the lines "[INFO] writer <w> line <i>"; a line of
// another shape fails the test.
std::map<int, std::vector<int>> numbers_by_writer(const std::vector<std::string>& lines) {
  std::map<int, std::vector<int>> seen;
  for (const std::string& line : lines) {
    const auto message = after_stamp(line);
    int writer = -1;
    int number = -1;
    char rest = 0;
    if (!message || std::sscanf(std::string(*message).c_str(), "[INFO] writer %d line %d%c", &writer, &number,
                                &rest) != 2) {
      ADD_FAILURE() << "malformed line: " << line;
      continue;
    }
    seen[writer].push_back(number);
  }
  return seen;
}

// Several threads log at once, either as fast as they can (a burst far faster than the file
// takes lines) or paced, as the packet pipeline logs a steady stream of lines. Standard output
// gets every line, each writer's in its order; the file gets the same lines in the same order,
// and appends and trims lose none of them (each writer's lines in the file are the unbroken run
// of its newest ones). A trim is due once 2000 lines have been appended since the last one, and is
// put off while lines keep coming, so there is about one per 2000 to 3000 lines (each rewrites at
// most as many lines as were appended since the last), and the file stays below 2 x 2000 + 1000
// lines; once the lines stop it holds 2000 to 4000 lines.
struct StreamCase {
  const char* name;
  int writers;
  int lines_each;
  std::chrono::microseconds gap;  // between two lines of one writer; zero: no pause
};

class FileLoggerStreamTest : public FileLoggerTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(FileLoggerStreamTest, EveryLineInOrderTrimsCoalescedFileBounded) {
  const StreamCase& row = GetParam();
  const auto file = folder_ / "vizara-vez.log";
  FileLogger logger;
  logger.set_log_path(file);
  TrimCounter trims(file);
  ASSERT_TRUE(trims.watching());

  std::atomic<bool> logging{true};
  std::size_t largest = 0;
  std::thread sampler([&] {
    while (logging) {
      const std::string text = read_file(file);
      largest = std::max<std::size_t>(largest, static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < row.writers; ++w) {
    writers.emplace_back([&logger, &row, w] {
      auto next = std::chrono::steady_clock::now();
      for (int i = 0; i < row.lines_each; ++i) {
        if (row.gap.count() > 0) {
          next += row.gap;
          std::this_thread::sleep_until(next);
        }
        logger.write(log::Level::Info, "ostrel_vpn", fmt::format("writer {} line {}", w, i));
      }
    });
  }
  for (std::thread& t : writers) t.join();
  logger.wait_for_trims();
  logging = false;
  sampler.join();
  // Taken first: a failure's message would go to the captured output too.
  const std::vector<std::string> out = lines_of(take_stdout());

  const int total = row.writers * row.lines_each;
  const std::int64_t trimmed = trims.take();
  ASSERT_FALSE(trims.overflowed());
  // The first append's trim, then at most one per 2000 appends.
  EXPECT_LE(trimmed, 1 + total / 2000) << "the file was trimmed more often than every 2000 lines";
  EXPECT_GE(trimmed, (total - 2000) / 3000) << "trims were put off too long";
  EXPECT_LT(largest, 2u * 2000u + 1100u) << "the file grew past its bound while lines came";

  ASSERT_EQ(out.size(), static_cast<std::size_t>(total));
  for (const auto& [writer, numbers] : numbers_by_writer(out)) {
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(row.lines_each)) << "writer " << writer;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      ASSERT_EQ(numbers[i], static_cast<int>(i)) << "writer " << writer << "'s lines on standard output";
    }
  }

  const std::vector<std::string> lines = lines_of(read_file(file));
  EXPECT_GE(lines.size(), 2000u);
  EXPECT_LE(lines.size(), 2u * 2000u);
  ASSERT_LE(lines.size(), out.size());
  EXPECT_TRUE(std::equal(lines.begin(), lines.end(), out.end() - static_cast<std::ptrdiff_t>(lines.size())))
      << "the file does not hold standard output's newest lines in the same order";
  for (const auto& [writer, numbers] : numbers_by_writer(lines)) {
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      EXPECT_EQ(numbers[i], row.lines_each - static_cast<int>(numbers.size()) + static_cast<int>(i))
          << "writer " << writer << " lost a line";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    FileLogger, FileLoggerStreamTest,
    ::testing::Values(StreamCase{"Burst", 4, 6000, std::chrono::microseconds(0)},
                      // About 40,000 lines a second: each batch is written long before the next
                      // line, but the writer's linger always finds some.
                      StreamCase{"SteadyStream", 2, 8000, std::chrono::microseconds(50)}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// Once the lines stop, a trim that became due is not left waiting for more lines: a line logged
// alone after a burst, which makes a trim due (the 2000th append since the last trim), has the
// file trimmed without anyone waiting for the logger.
TEST_F(FileLoggerTest, ALoneLineAfterABurstIsTrimmedWithoutMoreLines) {
  const auto file = folder_ / "vizara-vez.log";
  FileLogger logger;
  logger.set_log_path(file);
  logger.write(log::Level::Info, "ostrel_vpn", "first");  // its trim runs as soon as the writer is idle
  logger.wait_for_trims();
  for (int i = 0; i < 1999; ++i) logger.write(log::Level::Info, "ostrel_vpn", fmt::format("burst line {}", i));
  logger.wait_for_trims();
  ASSERT_EQ(lines_of(read_file(file)).size(), 2000u) << "trimmed before 2000 lines were appended since the last trim";

  logger.write(log::Level::Info, "ostrel_vpn", "alone");  // the 2000th append since the first one's trim
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lines = lines_of(read_file(file));
  } while ((lines.size() != 2000u || !lines.back().ends_with("] [INFO] alone")) &&
           std::chrono::steady_clock::now() < deadline);
  take_stdout();  // a failure's message would go to the captured output
  ASSERT_EQ(lines.size(), 2000u) << "the due trim was left waiting";
  EXPECT_TRUE(lines.back().ends_with("] [INFO] alone")) << lines.back();
  EXPECT_TRUE(lines.front().ends_with("] [INFO] burst line 0")) << lines.front();
  logger.wait_for_trims();
}

// A log file that cannot take lines (here a named pipe nobody reads yet, so the writer waits in
// its open) never holds a thread that logs: once the queue is full, lines are dropped and
// counted, and the first line that finds room again is preceded by one that says how many went.
TEST_F(FileLoggerTest, AFullQueueDropsLinesAndSaysHowManyInsteadOfHoldingTheLogger) {
  const auto fifo = folder_ / "vizara-vez.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FileLogger logger;
  logger.set_log_path(fifo);
  constexpr int kLines = 100000;  // well past the 65536 that may wait
  std::atomic<bool> logged{false};
  std::thread logging([&] {
    for (int i = 0; i < kLines; ++i) logger.write(log::Level::Info, "ostrel_vpn", fmt::format("line {}", i));
    logged = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!logged && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool finished = logged.load();

  // Now the pipe is read: the writer goes on.
  // Opened for reading and writing, the pipe never reports an end between the writer's batches
  // (it closes the file after each); the reader stops at the last line.
  std::string text;
  const int pipe_fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(pipe_fd, 0);
  std::thread reader([&] {
    std::array<char, 65536> chunk{};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (text.find("after the stall\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
      const ssize_t got = ::read(pipe_fd, chunk.data(), chunk.size());
      if (got > 0) {
        text.append(chunk.data(), static_cast<std::size_t>(got));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  logging.join();
  // Once the writer has caught up, the next line finds room.
  logger.wait_until_written();
  logger.wait_until_written();
  logger.write(log::Level::Info, "ostrel_vpn", "after the stall");
  reader.join();
  ::close(pipe_fd);
  take_stdout();
  ASSERT_TRUE(finished) << "a thread that logs was held while the log file could not take lines";

  // The lines kept, in order, with a gap for the dropped ones, counted by the line that comes
  // where they would have been. Where the gap falls depends on how far the writer had read the queue
  // when its open began to wait (a writer that woke late took a full queue with it), so the
  // burst's lines may go on after the count.
  const std::vector<std::string> lines = lines_of(text);
  std::size_t kept = 0;
  unsigned long long dropped = 0;
  std::size_t notices = 0;
  long long next = 0;  // the burst line expected next
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto message = after_stamp(lines[i]);
    ASSERT_TRUE(message) << lines[i];
    const std::string text_of_line(*message);
    long long number = -1;
    unsigned long long count = 0;
    if (std::sscanf(text_of_line.c_str(), "[INFO] line %lld", &number) == 1) {
      ASSERT_EQ(number, next) << "a line lost, repeated or out of order";
      ++kept;
      ++next;
    } else if (std::sscanf(text_of_line.c_str(), "[WARN] %llu log lines were dropped: the log file could not keep up",
                           &count) == 1) {
      ++notices;
      dropped += count;
      next += static_cast<long long>(count);
    }
  }
  ASSERT_GE(notices, 1u) << "no line says how many were dropped";
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(kept + dropped, static_cast<std::size_t>(kLines)) << "lines lost without being counted";
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with("] [INFO] after the stall")) << lines.back();
}

// Standard output sent to a pipe read slowly by a thread of its own, so that the logger's writer
// falls behind with standard output: what is written to it while the pipe is standard output is
// returned by finish(), what comes later is not.
class SlowStandardOutput {
 public:
  SlowStandardOutput() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_end_ = FileDescriptor(ends[0]);
    write_end_ = FileDescriptor(ends[1]);
    std::fflush(stdout);
    saved_ = FileDescriptor(::dup(STDOUT_FILENO));
    if (!saved_.is_open() || ::dup2(write_end_.get(), STDOUT_FILENO) < 0) throw std::runtime_error("dup failed");
    reader_ = std::thread([this] {
      std::array<char, 16 * 1024> chunk{};
      for (;;) {
        const ssize_t got = ::read(read_end_.get(), chunk.data(), chunk.size());
        if (got <= 0) return;
        text_.append(chunk.data(), static_cast<std::size_t>(got));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~SlowStandardOutput() {
    if (reader_.joinable()) (void)finish();
  }
  SlowStandardOutput(const SlowStandardOutput&) = delete;
  SlowStandardOutput& operator=(const SlowStandardOutput&) = delete;

  // Puts standard output back and gives what went to the pipe.
  std::string finish() {
    std::fflush(stdout);
    ::dup2(saved_.get(), STDOUT_FILENO);
    write_end_.reset();  // the reader ends once it has read everything written
    reader_.join();
    return text_;
  }

 private:
  FileDescriptor read_end_;
  FileDescriptor write_end_;
  FileDescriptor saved_;
  std::thread reader_;
  std::string text_;
};

// What was logged is out on standard output when flush() returns, when wait_until_written()
// returns (then in the file as well: a process that ends without its destructors loses nothing),
// and when the logger has ended (the last lines of a program that ends), though the writer writes
// it out on its own time and standard output takes it slowly.
enum class OutBy { Flush, WaitUntilWritten, EndOfTheLogger };
struct OutCase {
  const char* name;
  OutBy by;
};

class FileLoggerOutTest : public FileLoggerTest, public ::testing::WithParamInterface<OutCase> {};

TEST_P(FileLoggerOutTest, EverythingLoggedBeforeIsOnStandardOutput) {
  constexpr int kWriters = 2;
  constexpr int kLinesEach = 20000;
  // The logger waits for its writer at most 2 s. On a loaded machine the writer may not get
  // through the lines within that, and then the call returns at its bound with lines still to
  // come, as it should: that attempt tells nothing, and the case is made again (a few times at
  // most). A call that returns early with lines missing fails at once.
  constexpr auto kBound = std::chrono::milliseconds(1900);
  constexpr int kAttempts = 4;
  struct Attempt {
    std::vector<std::string> out;
    std::string file_text;
    std::chrono::steady_clock::duration call{};
  };
  const auto attempt = [&](int n) {
    Attempt a;
    const auto folder = folder_ / fmt::format("attempt-{}", n);
    std::filesystem::create_directories(folder);
    auto logger = std::make_unique<FileLogger>();
    logger->set_log_path(folder / "vizara-vez.log");
    {
      SlowStandardOutput slow;
      std::vector<std::thread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&logger, w] {
          for (int i = 0; i < kLinesEach; ++i) logger->write(log::Level::Info, "ostrel_vpn", fmt::format("writer {} line {}", w, i));
        });
      }
      for (std::thread& t : writers) t.join();
      const auto called = std::chrono::steady_clock::now();
      switch (GetParam().by) {
        case OutBy::Flush: logger->flush(); break;
        case OutBy::WaitUntilWritten:
          log::set_sink(std::shared_ptr<log::Sink>(logger.get(), [](log::Sink*) {}));
          log::wait_until_written();
          log::set_sink(nullptr);
          a.file_text = read_file(folder / "vizara-vez.log");
          break;
        case OutBy::EndOfTheLogger: logger.reset(); break;
      }
      a.call = std::chrono::steady_clock::now() - called;
      a.out = lines_of(slow.finish());
    }
    if (logger) logger->wait_for_trims();  // the rest goes where standard output is now
    return a;
  };
  constexpr auto kAll = static_cast<std::size_t>(kWriters * kLinesEach);
  const std::string last_line = fmt::format(" line {}", kLinesEach - 1);
  const auto complete = [&](const Attempt& a) {
    if (a.out.size() != kAll) return false;
    if (GetParam().by != OutBy::WaitUntilWritten) return true;
    const std::vector<std::string> file_lines = lines_of(a.file_text);
    return !file_lines.empty() && file_lines.back().ends_with(last_line);
  };
  Attempt a = attempt(0);
  for (int n = 1; n < kAttempts && !complete(a) && a.call >= kBound; ++n) a = attempt(n);
  take_stdout();  // a failure's message would go to the captured output

  if (GetParam().by == OutBy::WaitUntilWritten) {
    // The last line handed over (one writer's last) is the file's last.
    const std::vector<std::string> file_lines = lines_of(a.file_text);
    ASSERT_FALSE(file_lines.empty());
    EXPECT_TRUE(file_lines.back().ends_with(last_line)) << file_lines.back();
  }
  EXPECT_EQ(a.out.size(), kAll)
      << "the call returned after " << std::chrono::duration_cast<std::chrono::milliseconds>(a.call).count() << " ms";
  for (const auto& [writer, numbers] : numbers_by_writer(a.out)) {
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kLinesEach)) << "writer " << writer;
    for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], static_cast<int>(i)) << "writer " << writer;
  }
}

INSTANTIATE_TEST_SUITE_P(FileLogger, FileLoggerOutTest,
                         ::testing::Values(OutCase{"Flush", OutBy::Flush},
                                           OutCase{"WaitUntilWritten", OutBy::WaitUntilWritten},
                                           OutCase{"EndOfTheLogger", OutBy::EndOfTheLogger}),
                         [](const ::testing::TestParamInfo<OutCase>& info) { return std::string(info.param.name); });

// The file's lines with the stamp taken off the logged ones (lines the file held before have none).
std::vector<std::string> unstamped_lines_of(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  for (const std::string& line : lines_of(read_file(file))) lines.emplace_back(after_stamp(line).value_or(line));
  return lines;
}

// Logs `count` lines "<name> line <i>" and adds their text, as it reads in the file, to `logged`.
void log_burst(FileLogger& logger, std::string_view name, int count, std::vector<std::string>& logged) {
  for (int i = 0; i < count; ++i) {
    const std::string message = fmt::format("{} line {}", name, i);
    logger.write(log::Level::Info, "ostrel_vpn", message);
    logged.push_back("[INFO] " + message);
  }
}

// A trim puts a new file at the path; the lines logged after it must follow its kept lines there
// (none may go to the file it replaced), whether the trim ran between two bursts or within one.
struct TrimDuringLoggingCase {
  const char* name;
  int old_lines;      // in the file before the path is handed over
  int first_burst;    // its first append makes a trim due
  int second_burst;   // logged once the first burst is in the file
};

class FileLoggerTrimTest : public FileLoggerTest, public ::testing::WithParamInterface<TrimDuringLoggingCase> {};

TEST_P(FileLoggerTrimTest, LinesAfterATrimFollowTheKeptTail) {
  const TrimDuringLoggingCase& row = GetParam();
  const auto file = folder_ / "vizara-vez.log";
  std::vector<std::string> all;
  std::string old;
  for (int i = 1; i <= row.old_lines; ++i) {
    all.push_back("old " + std::to_string(i));
    old += all.back() + "\n";
  }
  write_file(file, old);
  FileLogger logger;
  logger.set_log_path(file);

  log_burst(logger, "first", row.first_burst, all);
  logger.wait_for_trims();
  const std::vector<std::string> after_first = unstamped_lines_of(file);
  ASSERT_GE(after_first.size(), 2000u);
  EXPECT_LE(after_first.size(), 2u * 2000u);
  EXPECT_TRUE(std::equal(after_first.begin(), after_first.end(), all.end() - static_cast<std::ptrdiff_t>(after_first.size())))
      << "the file is not the newest lines in order";

  log_burst(logger, "second", row.second_burst, all);
  logger.wait_for_trims();
  const std::vector<std::string> lines = unstamped_lines_of(file);
  ASSERT_GE(lines.size(), 2000u);
  EXPECT_LE(lines.size(), 2u * 2000u);
  EXPECT_TRUE(std::equal(lines.begin(), lines.end(), all.end() - static_cast<std::ptrdiff_t>(lines.size())))
      << "the lines after the trim are not the kept tail's continuation";
}

INSTANTIATE_TEST_SUITE_P(
    FileLogger, FileLoggerTrimTest,
    ::testing::Values(
        // The first line's trim runs once it is in the file: the next burst goes to the trimmed file.
        TrimDuringLoggingCase{"BetweenBursts", 2500, 1, 10},
        // A burst of more than 3000 lines: its trims run within the writer's batches, once 1000
        // appends have been made since each became due (and should the first one run between
        // batches, the large file keeps the writer on it while the burst piles up behind it).
        TrimDuringLoggingCase{"WithinABurst", 200000, 3500, 150}),
    [](const ::testing::TestParamInfo<TrimDuringLoggingCase>& info) { return std::string(info.param.name); });

// Between bursts another program may remove the log file, move it away or put another file in its
// place: the next burst goes to whatever is at the path then (a new file when there is none), and
// never to the file that was there before.
enum class Between { Removed, MovedAway, Replaced };
struct BetweenBurstsCase {
  const char* name;
  Between change;
};

class FileLoggerBetweenBurstsTest : public FileLoggerTest, public ::testing::WithParamInterface<BetweenBurstsCase> {};

TEST_P(FileLoggerBetweenBurstsTest, TheNextBurstGoesToThePath) {
  const auto file = folder_ / "vizara-vez.log";
  const auto moved = folder_ / "vizara-vez.log.old";
  FileLogger logger;
  logger.set_log_path(file);

  std::vector<std::string> first;
  log_burst(logger, "first", 300, first);
  logger.wait_for_trims();
  ASSERT_EQ(unstamped_lines_of(file), first);

  // The first burst's file, read through a descriptor of its own after the second burst.
  std::ifstream earlier(file, std::ios::binary);
  ASSERT_TRUE(earlier.is_open());
  std::vector<std::string> expected;  // at the path after the second burst
  switch (GetParam().change) {
    case Between::Removed:
      std::filesystem::remove(file);
      break;
    case Between::MovedAway:
      std::filesystem::rename(file, moved);
      break;
    case Between::Replaced: {
      const auto other = folder_ / "other.log";
      write_file(other, "another program's line\n");
      std::filesystem::rename(other, file);
      expected.push_back("another program's line");
      break;
    }
  }

  log_burst(logger, "second", 300, expected);
  logger.wait_for_trims();
  EXPECT_EQ(unstamped_lines_of(file), expected);
  const std::string earlier_text((std::istreambuf_iterator<char>(earlier)), std::istreambuf_iterator<char>());
  std::vector<std::string> earlier_lines;
  for (const std::string& line : lines_of(earlier_text)) earlier_lines.emplace_back(after_stamp(line).value_or(line));
  EXPECT_EQ(earlier_lines, first) << "lines went to the file that was no longer at the path";
}

INSTANTIATE_TEST_SUITE_P(FileLogger, FileLoggerBetweenBurstsTest,
                         ::testing::Values(BetweenBurstsCase{"Removed", Between::Removed},
                                           BetweenBurstsCase{"MovedAway", Between::MovedAway},
                                           BetweenBurstsCase{"Replaced", Between::Replaced}),
                         [](const ::testing::TestParamInfo<BetweenBurstsCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vez
