#include "vez/services/error_log.hpp"

#include "vez/logging/log.hpp"
#include "log_text.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vez {
namespace {

using vez::testing::after_stamp;
using vez::testing::lines_of;
using vez::testing::read_file;
using vez::testing::TempFolder;

constexpr std::string_view kGenericSentence =
    "An unexpected internal error occurred. Please refer to the log file for details.";

// An error type of some lower layer: it has a display text and nothing else.
struct BindFailure {
  std::string reason;
};

class CountingSink final : public log::Sink {
 public:
  void write(log::Level, std::string_view, std::string_view) override { ++records; }
  int records = 0;
};

// Runs the body with the working folder changed, and changes it back.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const std::filesystem::path& folder)
      : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~ScopedWorkingFolder() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

}  // namespace
}  // namespace vez

template <>
struct fmt::formatter<vez::BindFailure> : fmt::formatter<std::string_view> {
  auto format(const vez::BindFailure& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "Failed to bind socket: {}", e.reason);
  }
};

namespace vez {
namespace {

TEST(ErrorLog, AppendsTimeStampedLinesBesideTheConfigurationFile) {
  TempFolder folder;
  const auto config = folder / "vizara-vez-config.json";
  append_error_log(config, "join_network (bind UDP transport)", "Address already in use");
  append_error_log(config, "Command failed: netsh", "two\nlines");

  EXPECT_FALSE(std::filesystem::exists(config));
  const std::string text = read_file(folder / "error_log");
  const std::vector<std::string> lines = lines_of(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(after_stamp(lines[0]), "join_network (bind UDP transport): Address already in use");
  EXPECT_EQ(after_stamp(lines[1]), "Command failed: netsh: two");
  EXPECT_EQ(lines[2], "lines");
  EXPECT_TRUE(text.ends_with('\n'));
}

TEST(ErrorLog, WhereTheLineGoesForBareNamesAndPathsWithoutFolder) {
  TempFolder folder;
  ScopedWorkingFolder in(folder.path());

  append_error_log("", "sync_peers (request)", "no folder");
  EXPECT_FALSE(std::filesystem::exists(folder / "error_log"));
  const bool root_log_existed = std::filesystem::exists("/error_log");
  append_error_log("/", "sync_peers (request)", "no folder");
  EXPECT_EQ(std::filesystem::exists("/error_log"), root_log_existed);

  append_error_log("vizara-vez-config.json", "sync_peers (request)", "working folder");
  EXPECT_NE(read_file(folder / "error_log").find("] sync_peers (request): working folder\n"),
            std::string::npos);
}

TEST(ErrorLog, ConcurrentLinesNeverInterleave) {
  TempFolder folder;
  const auto config = folder / "vizara-vez-config.json";
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) append_error_log(config, fmt::format("thread {}", t), payload);
    });
  }
  for (std::thread& t : threads) t.join();

  const std::vector<std::string> lines = lines_of(read_file(folder / "error_log"));
  ASSERT_EQ(lines.size(), 1600u);
  for (const std::string& line : lines) {
    const auto message = after_stamp(line);
    ASSERT_TRUE(message.has_value()) << line;
    ASSERT_TRUE(message->size() == 10 + payload.size() && message->starts_with("thread ") &&
                message->substr(8, 2) == ": " && message->ends_with(payload))
        << line;
  }
}

TEST(InternalError, RecordsTheErrorTextAndReturnsTheOneSentence) {
  TempFolder folder;
  const auto config = folder / "vizara-vez-config.json";
  auto sink = std::make_shared<CountingSink>();
  log::set_sink(sink);

  const std::string from_type =
      internal_error(config, "join_network (bind UDP transport)", BindFailure{"port in use"});
  const std::string from_text = internal_error(config, "add_peer (parse IP)", std::string("bad"));
  log::set_sink(nullptr);

  EXPECT_EQ(from_type, kGenericSentence);
  EXPECT_EQ(from_text, kGenericSentence);
  EXPECT_EQ(from_type.size(), 80u);
  EXPECT_EQ(sink->records, 0) << "nothing goes to the log";
  const std::vector<std::string> lines = lines_of(read_file(folder / "error_log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(after_stamp(lines[0]), "join_network (bind UDP transport): Failed to bind socket: port in use");
  EXPECT_EQ(after_stamp(lines[1]), "add_peer (parse IP): bad");
}

}  // namespace
}  // namespace vez
