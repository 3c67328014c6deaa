// What the log file costs the writer per line: an append that opens and closes the file, an
// append to a file kept open, whole lines put together for one write, and the trim that cuts the
// file back to its last 2000 lines (made every hundred appends), on lines like the pipeline's;
// and what a thread that logs pays per line.
#include "vez/base/file_descriptor.hpp"
#include "vez/base/file_io.hpp"
#include "vez/services/file_logger.hpp"
#include "vez/services/trim_log_file.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

}  // namespace

BENCHMARK_MAIN();
