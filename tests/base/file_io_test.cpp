#include "vez/base/file_io.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vez {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vez-base-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

// Each caller used to read whatever it opened; now a folder or a FIFO is refused at once (a FIFO
// with no writer would have blocked the open for good).
TEST_F(FileIoTest, ReadsOnlyRegularFiles) {
  const std::string large(200000, 'x');
  write_file(dir_ / "large", large);
  write_file(dir_ / "empty", "");
  fs::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    fs::path path;
    std::expected<std::string, std::error_code> read;
  };
  const auto error = [](int code) { return std::unexpected(std::error_code(code, std::system_category())); };
  const std::array cases = {
      Case{"whole content", dir_ / "large", large},
      Case{"empty file", dir_ / "empty", ""},
      Case{"missing", dir_ / "missing", error(ENOENT)},
      Case{"folder", dir_ / "folder", error(EISDIR)},
      Case{"FIFO, not waited on", dir_ / "fifo", error(EINVAL)},
  };
  for (const Case& c : cases) EXPECT_EQ(read_regular_file(c.path), c.read) << c.name;

  // A file that tells no size (0 in its status) is still read to its end.
  const auto status = read_regular_file("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->starts_with("Name:")) << *status;
  EXPECT_NE(status->find("\nPid:"), std::string::npos);
}

TEST_F(FileIoTest, ReplaceGivesTheModeAndLeavesNothingBehindOnFailure) {
  const fs::path file = dir_ / "entry";
  std::string content;
  for (mode_t mode : {0600, 0644, 0640}) {
    content = fmt::format("content {:o}", mode);
    ASSERT_FALSE(replace_file(file, content, mode));
    EXPECT_EQ(read_file(file), content);
    EXPECT_EQ(mode_of(file), mode);
  }

  // Part of the bytes written, then the disk is full.
  const auto half_then_full = [](int fd) {
    (void)::write(fd, "new", 2);
    return std::error_code(ENOSPC, std::system_category());
  };
  EXPECT_EQ(replace_file(file, 0600, half_then_full), std::error_code(ENOSPC, std::system_category()));
  EXPECT_EQ(read_file(file), content);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"entry"});

  fs::create_directories(dir_ / "taken" / "inside");
  EXPECT_EQ(replace_file(dir_ / "taken", "x", 0600), std::error_code(EISDIR, std::system_category()));
  EXPECT_EQ(replace_file(dir_ / "missing" / "entry", "x", 0600),
            std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(entries(dir_).size(), 2u) << "no temporary file is left";
}

TEST_F(FileIoTest, AppendCreatesOnceAndKeepsWhatIsThere) {
  const fs::path file = dir_ / "log";
  const mode_t old_mask = ::umask(022);
  EXPECT_FALSE(append_to_file(file, "one\n", 0666));
  ::umask(old_mask);
  EXPECT_FALSE(append_to_file(file, "two\n", 0600));
  EXPECT_EQ(read_file(file), "one\ntwo\n");
  EXPECT_EQ(mode_of(file), 0644u) << "made with the mode less the umask; later appends keep it";
  EXPECT_EQ(append_to_file(dir_ / "missing" / "log", "x", 0644), std::error_code(ENOENT, std::system_category()));
}

}  // namespace
}  // namespace vez
