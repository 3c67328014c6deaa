/*
 * These tests pin down the plain-text error log that is kept beside the configuration file, and
 * the two helpers that feed it. The tests that write a log make a temporary folder, pass a
 * configuration path, usually one inside it, and read back the file error_log from there. Lines
 * are compared with their time stamp taken off, so no test depends on the clock. The process-wide
 * state some of them change, the working folder and the log sink, is put back before the test
 * ends.
 */
#include "vez/services/error_log.hpp"

#include "vez/logging/log.hpp"
#include "log_text.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <fstream>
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

// Spelled out here rather than taken from the code under test, so a changed wording fails
// InternalError.
constexpr std::string_view kGenericSentence =
    "An unexpected internal error occurred. Please refer to the log file for details.";

// An error type of some lower layer: it has a display text and nothing else.
struct BindFailure {
  std::string reason;
};

// Counts records of every level and drops their text. The counter is a plain int, so records must
// come from one thread at a time.
class CountingSink final : public log::Sink {
 public:
  void write(log::Level, std::string_view, std::string_view) override { ++records; }
  int records = 0;
};

// Runs the body with the working folder changed, and changes it back.
class ScopedWorkingFolder {
 public:
  // old_ is initialised before the body runs, so it holds the folder that was current before the
  // change.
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

// fmt's template can't be specialised from inside vez, so that namespace is closed above and
// opened again below.
template <>
struct fmt::formatter<vez::BindFailure> : fmt::formatter<std::string_view> {
  // Writes straight to the output: a width or precision in the format string is parsed by the base
  // class but has no effect here.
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

  // The configuration path only tells where the log goes; the file itself need not exist and is
  // not created.
  EXPECT_FALSE(std::filesystem::exists(config));
  const std::string text = read_file(folder / "error_log");
  const std::vector<std::string> lines = lines_of(text);
  // Two appends give three lines: the line break inside the second message is kept, and what
  // follows it has no stamp of its own.
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(after_stamp(lines[0]), "join_network (bind UDP transport): Address already in use");
  EXPECT_EQ(after_stamp(lines[1]), "Command failed: netsh: two");
  EXPECT_EQ(lines[2], "lines");
  EXPECT_TRUE(text.ends_with('\n'));
}

TEST(ErrorLog, WhereTheLineGoesForBareNamesAndPathsWithoutFolder) {
  TempFolder folder;
  // Declared after the temporary folder, so it is destroyed first and the process has left the
  // folder before that is removed.
  ScopedWorkingFolder in(folder.path());

  append_error_log("", "sync_peers (request)", "no folder");
  EXPECT_FALSE(std::filesystem::exists(folder / "error_log"));
  // A machine may already have such a file, so only a change in its existence counts.
  const bool root_log_existed = std::filesystem::exists("/error_log");
  append_error_log("/", "sync_peers (request)", "no folder");
  EXPECT_EQ(std::filesystem::exists("/error_log"), root_log_existed);

  // A bare file name has no parent folder either, but unlike the empty path it means the working
  // folder.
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
  // 8 threads of 200 lines. This holds only while kErrorLogMaxLines is large enough for the
  // periodic cut to leave them alone.
  ASSERT_EQ(lines.size(), 1600u);
  for (const std::string& line : lines) {
    const auto message = after_stamp(line);
    ASSERT_TRUE(message.has_value()) << line;
    // "thread 3: " is 10 characters with its colon at index 8, so a whole line has 310; a torn or
    // merged one fails the size or the pattern. Thread numbers must stay single digits.
    ASSERT_TRUE(message->size() == 10 + payload.size() && message->starts_with("thread ") &&
                message->substr(8, 2) == ": " && message->ends_with(payload))
        << line;
  }
}

TEST(ErrorLog, IsCutToItsLastLinesAsItGrowsAndLosesNoNewLine) {
  TempFolder folder;
  const auto config = folder / "vizara-vez-config.json";
  {
    // The block closes the stream, so the old lines are in the file before the first append.
    std::ofstream out(folder / "error_log", std::ios::binary);
    for (int i = 0; i < 3000; ++i) out << "[2024-01-01 00:00:00] sync_peers (server error): old " << i << "\n";
  }
  // Every hundredth append of the process cuts: 300 appends cut at least twice, the last time at
  // most 99 appends before the end.
  for (int i = 0; i < 300; ++i) append_error_log(config, "sync_peers (server error)", fmt::format("new {}", i));

  const std::vector<std::string> lines = lines_of(read_file(folder / "error_log"));
  ASSERT_GE(lines.size(), kErrorLogMaxLines);
  ASSERT_LT(lines.size(), kErrorLogMaxLines + 100);
  // The file's tail as it was written: old lines up to the last one, then every new line in order.
  const std::size_t old_kept = lines.size() - 300;
  // Were 2050 lines left, old_kept would be 1750 and the first line "old 1250", so the old lines
  // still end with "old 2999".
  for (std::size_t i = 0; i < old_kept; ++i) {
    ASSERT_EQ(after_stamp(lines[i]), fmt::format("sync_peers (server error): old {}", 3000 - old_kept + i));
  }
  for (std::size_t i = 0; i < 300; ++i) {
    ASSERT_EQ(after_stamp(lines[old_kept + i]), fmt::format("sync_peers (server error): new {}", i));
  }
}

TEST(ErrorLog, BytesThatAreNotUtf8GoInAsReplacementCharacters) {
  TempFolder folder;
  const auto config = folder / "vizara-vez-config.json";
  append_error_log(config, "sync_peers (server error)", "Status: 500 Internal Server Error, Body: \xff\xfe ok");
  const std::vector<std::string> lines = lines_of(read_file(folder / "error_log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(after_stamp(lines[0]),
            "sync_peers (server error): Status: 500 Internal Server Error, Body: \uFFFD\uFFFD ok");
}

TEST(ErrorLog, AQuotedBodyIsCutToItsFirstKibibytesWithAMark) {
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    const char* name;
    std::string body;
    std::string quoted;
  };
  // The mark counts the bytes left out: 10240 less 6144 gives a limit of 4096. After 4095 x's the
  // two-byte letter would end at byte 4097, so it goes whole and 2 + 4 bytes are counted; after
  // 4094 it ends exactly at the limit and only the 4 of "tail" are.
  const std::array cases = {
      Case{"short", "down for a while", "down for a while"},
      Case{"empty", "", ""},
      Case{"exactly the limit", std::string(kQuotedBodyLimit, 'x'), std::string(kQuotedBodyLimit, 'x')},
      Case{"one byte more", std::string(kQuotedBodyLimit + 1, 'x'),
           std::string(kQuotedBodyLimit, 'x') + " [... 1 more bytes]"},
      Case{"a 10 KiB page", std::string(10240, 'x'), std::string(kQuotedBodyLimit, 'x') + " [... 6144 more bytes]"},
      Case{"a character across the limit is left out whole",
           std::string(kQuotedBodyLimit - 1, 'x') + e_acute + "tail",
           std::string(kQuotedBodyLimit - 1, 'x') + " [... 6 more bytes]"},
      Case{"a character that ends at the limit stays",
           std::string(kQuotedBodyLimit - 2, 'x') + e_acute + "tail",
           std::string(kQuotedBodyLimit - 2, 'x') + e_acute + " [... 4 more bytes]"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_body(c.body), c.quoted) << c.name;
}

TEST(InternalError, RecordsTheErrorTextAndReturnsTheOneSentence) {
  TempFolder folder;
  const auto config = folder / "vizara-vez-config.json";
  auto sink = std::make_shared<CountingSink>();
  log::set_sink(sink);

  const std::string from_type =
      internal_error(config, "join_network (bind UDP transport)", BindFailure{"port in use"});
  const std::string from_text = internal_error(config, "add_peer (parse IP)", std::string("bad"));
  // The sink is removed before the first check, so a failing assertion can't leave it installed
  // for later tests.
  log::set_sink(nullptr);

  EXPECT_EQ(from_type, kGenericSentence);
  EXPECT_EQ(from_text, kGenericSentence);
  EXPECT_EQ(from_type.size(), 80u);
  EXPECT_EQ(sink->records, 0) << "nothing goes to the log";
  const std::vector<std::string> lines = lines_of(read_file(folder / "error_log"));
  ASSERT_EQ(lines.size(), 2u);
  // The text after the context comes from the formatter above; a plain string, as in the next
  // line, goes in unchanged.
  EXPECT_EQ(after_stamp(lines[0]), "join_network (bind UDP transport): Failed to bind socket: port in use");
  EXPECT_EQ(after_stamp(lines[1]), "add_peer (parse IP): bad");
}

}  // namespace
}  // namespace vez
