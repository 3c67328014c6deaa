#include "vez/base/file_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vez/base/file_descriptor.hpp"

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

// Whether the folder's file system makes files without a name.
bool makes_nameless_files(const fs::path& folder) {
  const FileDescriptor fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  return fd.is_open();
}

// A writer killed part-way through a replacement, in a child process of its own.
void kill_during_replacement(const fs::path& file, TemporaryName naming) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto killed_half_way = [](int fd) {
      (void)::write(fd, "sealed secret", 6);
      ::raise(SIGKILL);
      return std::error_code();
    };
    (void)replace_file(file, 0600, killed_half_way, Durability::FlushedToDisk, naming);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST_F(FileIoTest, AKilledReplacementLeavesTheFileAndNoTemporaryFileThatOutlivesTheNextStart) {
  struct Case {
    const char* name;
    TemporaryName naming;
    std::size_t left_behind;  // temporary files the kill leaves, which the next start removes
  };
  const std::array cases = {
      Case{"nameless until complete", TemporaryName::OnceCompleteWherePossible, 0},
      Case{"named from the start (file systems without O_TMPFILE)", TemporaryName::FromTheStart, 1},
  };
  if (!makes_nameless_files(dir_)) GTEST_SKIP() << dir_ << " is on a file system without O_TMPFILE";
  const fs::path file = dir_ / "vizara-vez-config.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(replace_file(file, "stored", 0600));
    kill_during_replacement(file, c.naming);
    EXPECT_EQ(read_file(file), "stored");
    EXPECT_EQ(entries(dir_).size(), 1 + c.left_behind);
    EXPECT_EQ(remove_stale_replacements(file), c.left_behind);
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"vizara-vez-config.json"});
  }
}

TEST_F(FileIoTest, RemovingStaleReplacementsSparesFilesInUseAndEverythingElse) {
  const fs::path file = dir_ / "vizara-vez-config.json";
  write_file(file, "stored");
  // Left by writers that were killed.
  for (const char* name : {".vizara-vez-config.json.tmp-a1B2c3", ".vizara-vez-config.json.tmp-XXXXXX"}) {
    write_file(dir_ / name, "sealed record");
  }
  // A replacement that runs in another process holds its file locked.
  write_file(dir_ / ".vizara-vez-config.json.tmp-inUse0", "being written");
  const FileDescriptor writer(::open((dir_ / ".vizara-vez-config.json.tmp-inUse0").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(writer.is_open());
  ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);
  // Not of this file's replacements, or not a regular file.
  const std::vector<std::string> others = {
      "vizara-vez-config.json.tmp-a1B2c3",    // no leading dot
      ".vizara-vez-config.json.tmp-a1B2",     // another length
      ".vizara-vez-config.json.tmp-a1B2c3~",  // another length
      ".vizara-vez-config.json.tmp-a1B.c3",   // not a temporary name
      ".vizara-vez.log.tmp-a1B2c3",           // another file's
      ".vizara-vez-config.json.tmp-folder",   // a folder
      ".vizara-vez-config.json.tmp-linked",   // a symbolic link
  };
  for (const std::string& name : others) write_file(dir_ / name, "kept");
  fs::remove(dir_ / ".vizara-vez-config.json.tmp-folder");
  fs::create_directory(dir_ / ".vizara-vez-config.json.tmp-folder");
  fs::remove(dir_ / ".vizara-vez-config.json.tmp-linked");
  fs::create_symlink(file, dir_ / ".vizara-vez-config.json.tmp-linked");

  EXPECT_EQ(remove_stale_replacements(file), 2u);
  auto left = entries(dir_);
  std::sort(left.begin(), left.end());
  auto expected = others;
  expected.push_back("vizara-vez-config.json");
  expected.push_back(".vizara-vez-config.json.tmp-inUse0");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(read_file(file), "stored") << "the symbolic link's target is kept";
  EXPECT_EQ(remove_stale_replacements(dir_ / "missing" / "entry"), 0u);
}

// The start-up sweep of the data folder: the temporaries of every file's replacements, by the one
// naming rule; a writer killed while its temporary bore a name is the case that leaves one.
TEST_F(FileIoTest, RemovingStaleReplacementsInAFolderTakesEveryFilesTemporaries) {
  if (!makes_nameless_files(dir_)) GTEST_SKIP() << dir_ << " is on a file system without O_TMPFILE";
  for (const char* file : {"vizara-vez-config.json", "vizara-vez.log", "error_log"}) {
    ASSERT_FALSE(replace_file(dir_ / file, "stored", 0600));
    kill_during_replacement(dir_ / file, TemporaryName::FromTheStart);
  }
  write_file(dir_ / ".error_log.tmp-inUse0", "being written");
  const FileDescriptor writer(::open((dir_ / ".error_log.tmp-inUse0").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(writer.is_open());
  ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);
  const std::vector<std::string> others = {
      "error_log.tmp-a1B2c3",    // no leading dot
      "..tmp-a1B2c3",            // no name before the mark
      ".error_log.tmp-a1B2",     // another length
      ".error_log.tmp-a1B.c3",   // not a temporary name
      ".error_log.tmp-",         // no suffix
      ".error_log.temp-a1B2c3",  // another mark
  };
  for (const std::string& name : others) write_file(dir_ / name, "kept");
  ASSERT_EQ(entries(dir_).size(), 3 + 3 + 1 + others.size());

  EXPECT_EQ(remove_stale_replacements_in(dir_), 3u);
  auto left = entries(dir_);
  std::sort(left.begin(), left.end());
  auto expected = others;
  for (const char* name : {"vizara-vez-config.json", "vizara-vez.log", "error_log", ".error_log.tmp-inUse0"}) {
    expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(remove_stale_replacements_in(dir_ / "missing"), 0u);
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
