// What the log file costs the writer per line: an append that opens and closes the file, an
// append to a file kept open, whole lines put together for one write, and the trim that cuts the
// file back to its last 2000 lines (made every hundred appends), on lines like the pipeline's;
// what a thread that logs pays per line; and two threads logging through the FileLogger at once,
// as the two directions of the packet pipeline do.
#include "vez/base/file_descriptor.hpp"
#include "vez/base/file_io.hpp"
#include "vez/services/file_logger.hpp"
#include "vez/services/trim_log_file.hpp"
#include "trim_counter.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace {

// A line as the egress loop logs one per packet.
const std::string kLine =
    "[2026-12-16 14:05:15] [INFO] Sent VPN packet of len 1380 to 10.77.0.2 directly via UDP 198.18.0.2:51820\n";

class LogFolder {
 public:
  LogFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vez-log-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
  }
  ~LogFolder() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  std::filesystem::path file() const { return folder_ / "vizara-vez.log"; }

 private:
  std::filesystem::path folder_;
};

void append_lines(const std::filesystem::path& path, int count) {
  vez::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  for (int i = 0; i < count; ++i) (void)vez::write_all(fd.get(), kLine);
}

void BM_AppendOpeningTheFileEachTime(benchmark::State& state) {
  LogFolder folder;
  const auto path = folder.file();
  int since_cut = 0;
  for (auto _ : state) {
    (void)vez::append_to_file(path, kLine, 0644);
    if (++since_cut == 100000) {  // keeps the file from growing without end
      state.PauseTiming();
      std::filesystem::remove(path);
      since_cut = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendOpeningTheFileEachTime);

void BM_AppendToTheOpenFile(benchmark::State& state) {
  LogFolder folder;
  const auto path = folder.file();
  vez::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  int since_cut = 0;
  for (auto _ : state) {
    (void)vez::write_all(fd.get(), kLine);
    if (++since_cut == 100000) {
      state.PauseTiming();
      (void)::ftruncate(fd.get(), 0);
      since_cut = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendToTheOpenFile);

// Whole lines put together, 32 to a write, as the writer does with a batch (per line).
void BM_AppendThirtyTwoLinesToAWrite(benchmark::State& state) {
  LogFolder folder;
  const auto path = folder.file();
  vez::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  std::string lines;
  for (int i = 0; i < 32; ++i) lines += kLine;
  int since_cut = 0;
  for (auto _ : state) {
    (void)vez::write_all(fd.get(), lines);
    if (++since_cut == 3000) {
      state.PauseTiming();
      (void)::ftruncate(fd.get(), 0);
      since_cut = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_AppendThirtyTwoLinesToAWrite);

// One trim of a file that has had its hundred appends since the last one (2100 lines).
void BM_TrimAfterAHundredAppends(benchmark::State& state) {
  LogFolder folder;
  const auto path = folder.file();
  append_lines(path, 2000);
  for (auto _ : state) {
    state.PauseTiming();
    append_lines(path, 100);
    state.ResumeTiming();
    vez::trim_log_file(path, vez::kLogFileMaxLines);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrimAfterAHundredAppends)->Unit(benchmark::kMicrosecond);

// What a thread that logs pays per line with the client's FileLogger installed (the line built,
// written to standard output, handed to the writer), with standard output sent to a regular file
// (as when the client's output is kept in a file) or to /dev/null.
void BM_LoggingThreadPerLine(benchmark::State& state, const char* standard_output) {
  LogFolder folder;
  const std::string output = standard_output[0] == '/' ? std::string(standard_output) : (folder.file().string() + ".out");
  const vez::FileDescriptor target(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const vez::FileDescriptor saved(::dup(STDOUT_FILENO));
  if (!target.is_open() || !saved.is_open()) {
    state.SkipWithError("no standard output to measure with");
    return;
  }
  {
    vez::FileLogger logger;
    logger.set_log_path(folder.file());
    ::dup2(target.get(), STDOUT_FILENO);
    for (auto _ : state) {
      logger.write(vez::log::Level::Info, "ostrel_vpn", "Sent VPN packet of len 1380 to 10.77.0.2 directly via UDP 198.18.0.2:51820");
    }
    logger.wait_for_trims();
    ::dup2(saved.get(), STDOUT_FILENO);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_LoggingThreadPerLine, stdout_to_a_file, "file");
BENCHMARK_CAPTURE(BM_LoggingThreadPerLine, stdout_to_dev_null, "/dev/null");

std::int64_t cpu_ns(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Two threads log through the FileLogger at once, standard output sent to a regular file, either
// as fast as they can (argument 0) or paced to the given number of lines a second between them
// (the tunnel's stream of one line per packet). Per iteration each thread logs kLinesEach lines and
// the writer then catches up. Reported: lines a second (items_per_second, over real time), the
// time a logging thread spends in the logger per line, the CPU the rest of the process (the
// writer) spends per line, and the trims made per 10,000 lines.
void BM_TwoThreadsLogging(benchmark::State& state) {
  constexpr int kLinesEach = 10000;
  const auto lines_per_second = state.range(0);
  LogFolder folder;
  const std::string output = folder.file().string() + ".out";
  const vez::FileDescriptor target(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const vez::FileDescriptor saved(::dup(STDOUT_FILENO));
  if (!target.is_open() || !saved.is_open()) {
    state.SkipWithError("no standard output to measure with");
    return;
  }
  // Between two lines of one thread, when paced.
  const auto gap = lines_per_second > 0 ? std::chrono::nanoseconds(2'000'000'000 / lines_per_second)
                                        : std::chrono::nanoseconds(0);
  std::int64_t in_logger = 0;    // wall time within write(), both threads
  std::int64_t logging_cpu = 0;  // the logging threads' CPU (pacing included)
  std::int64_t process_cpu = 0;
  std::int64_t trims = 0;
  {
    vez::FileLogger logger;
    logger.set_log_path(folder.file());
    vez::testing::TrimCounter counter(folder.file());
    ::dup2(target.get(), STDOUT_FILENO);
    for (auto _ : state) {
      const std::int64_t process_start = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
      std::array<std::int64_t, 2> spent{};
      std::array<std::int64_t, 2> within{};
      std::array<std::thread, 2> threads;
      for (std::size_t t = 0; t < threads.size(); ++t) {
        threads[t] = std::thread([&logger, &spent, &within, t, gap] {
          const std::int64_t start = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
          auto next = std::chrono::steady_clock::now();
          std::chrono::nanoseconds inside{0};
          for (int i = 0; i < kLinesEach; ++i) {
            if (gap.count() > 0) {
              next += gap;
              std::this_thread::sleep_until(next);
            }
            const auto before = std::chrono::steady_clock::now();
            logger.write(vez::log::Level::Info, "ostrel_vpn",
                         "Sent VPN packet of len 1380 to 10.77.0.2 directly via UDP 198.18.0.2:51820");
            inside += std::chrono::steady_clock::now() - before;
          }
          spent[t] = cpu_ns(CLOCK_THREAD_CPUTIME_ID) - start;
          within[t] = inside.count();
        });
      }
      for (std::thread& thread : threads) thread.join();
      logger.wait_for_trims();
      process_cpu += cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - process_start;
      logging_cpu += spent[0] + spent[1];
      in_logger += within[0] + within[1];
      trims += counter.take();
    }
    ::dup2(saved.get(), STDOUT_FILENO);
    if (!counter.watching() || counter.overflowed()) state.SkipWithError("the trims could not be counted");
  }
  const auto lines = static_cast<double>(state.iterations()) * 2 * kLinesEach;
  state.SetItemsProcessed(state.iterations() * 2 * kLinesEach);
  state.counters["logger_ns_per_line"] = static_cast<double>(in_logger) / lines;
  state.counters["writer_cpu_ns_per_line"] = static_cast<double>(process_cpu - logging_cpu) / lines;
  state.counters["trims_per_10k_lines"] = static_cast<double>(trims) * 10000 / lines;
}
BENCHMARK(BM_TwoThreadsLogging)->ArgName("lines_per_s")->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoThreadsLogging)->ArgName("lines_per_s")->Arg(27000)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
