/*
 * Runs trim_log_file on real files in a fresh temporary folder and compares the result byte for
 * byte. The tests write a file, trim it to a line limit and read it back. Together they pin down
 * what counts as a line, when the content stays as it was, and that the file's mode survives a
 * trim.
 */
#include "vez/services/trim_log_file.hpp"

#include "temp_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <string>

namespace vez {
namespace {

using vez::testing::read_file;
using vez::testing::TempFolder;
using vez::testing::write_file;

std::string numbered_lines(int first, int last, const char* ending) {
  std::string text;
  for (int i = first; i <= last; ++i) text += "line " + std::to_string(i) + ending;
  return text;
}

struct TrimCase {
  const char* name;
  std::string before;
  std::string after;
};

TEST(TrimLogFile, KeepsTheLastLinesAndLeavesShortFilesByteForByte) {
  // With a limit of 3, the lone CR row has four lines and loses only the first; were CR a line
  // ending, c, d and e would be left. The row that is not UTF-8 has five lines, so it is over the
  // limit and still keeps its content.
  const std::array cases = {
      TrimCase{"fewer lines, endings kept", "a\r\nb\n", "a\r\nb\n"},
      TrimCase{"exactly the limit, CRLF kept", "a\r\nb\r\nc\r\n", "a\r\nb\r\nc\r\n"},
      TrimCase{"exactly the limit, no final ending", "a\nb\nc", "a\nb\nc"},
      TrimCase{"one over drops the first, ends with LF", "a\nb\nc\nd", "b\nc\nd\n"},
      TrimCase{"CRLF over the limit becomes LF", "a\r\nb\r\nc\r\nd\r\n", "b\nc\nd\n"},
      TrimCase{"a lone CR is part of the line", "a\nb\rc\nd\ne\n", "b\rc\nd\ne\n"},
      TrimCase{"empty lines count", "\n\n\n\n", "\n\n\n"},
      TrimCase{"not UTF-8 is never touched", "\xFF\n\n\n\n\n", "\xFF\n\n\n\n\n"},
  };
  for (const TrimCase& c : cases) {
    TempFolder folder;
    const auto file = folder / "vizara-vez.log";
    write_file(file, c.before);
    trim_log_file(file, 3);
    EXPECT_EQ(read_file(file), c.after) << c.name;
  }
}

TEST(TrimLogFile, LogFileLimitOf2000Lines) {
  TempFolder folder;
  const auto file = folder / "vizara-vez.log";

  // A rewrite would turn CRLF into LF, so equal bytes also show that a file at the limit keeps its
  // endings.
  const std::string exactly = numbered_lines(1, 2000, "\r\n");
  write_file(file, exactly);
  trim_log_file(file, kLogFileMaxLines);
  EXPECT_EQ(read_file(file), exactly);

  write_file(file, numbered_lines(1, 2001, "\n"));
  trim_log_file(file, kLogFileMaxLines);
  EXPECT_EQ(read_file(file), numbered_lines(2, 2001, "\n"));
}

TEST(TrimLogFile, MissingFileIsNotCreatedAndModeIsKept) {
  TempFolder folder;
  trim_log_file(folder / "missing.log", 3);
  EXPECT_FALSE(std::filesystem::exists(folder / "missing.log"));

  const auto file = folder / "private.log";
  write_file(file, "a\nb\nc\nd\n");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  trim_log_file(file, 3);
  EXPECT_EQ(read_file(file), "b\nc\nd\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary file is left behind";
}

}  // namespace
}  // namespace vez
