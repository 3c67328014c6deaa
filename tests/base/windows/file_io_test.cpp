// The Windows file helpers on real files: whole-file reads, appends, the one-step replacement and
// the removal of what a killed replacement left.
#include "vez/base/file_io.hpp"
#include "vez/test_support/under_wine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "test_child.hpp"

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

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

std::error_code windows_error(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

// A handle closed at the end of the scope.
struct OpenFile {
  HANDLE handle;
  explicit OpenFile(HANDLE h) : handle(h) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

class FileIoWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("vez-base-{}-{}", GetCurrentProcessId(), ::testing::UnitTest::GetInstance()->random_seed());
    fs::remove_all(dir_);
    ASSERT_TRUE(fs::create_directories(dir_));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

TEST_F(FileIoWindowsTest, ReadsOnlyRegularFiles) {
  const std::string large(200000, 'x');
  write_file(dir_ / "large", large);
  write_file(dir_ / "empty", "");
  fs::create_directory(dir_ / "folder");
  // A pipe with a server waiting: opening it connects at once, reading it would wait.
  const std::wstring pipe_name = L"\\\\.\\pipe\\vez-file-io-" + std::to_wstring(GetCurrentProcessId());
  const OpenFile server(CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 4096, 4096, 0,
                                         nullptr));
  ASSERT_NE(server.handle, INVALID_HANDLE_VALUE);

  struct Case {
    const char* name;
    fs::path path;
    std::expected<std::string, std::error_code> read;
  };
  const auto error = [](std::errc code) { return std::unexpected(std::make_error_code(code)); };
  const std::array cases = {
      Case{"whole content", dir_ / "large", large},
      Case{"empty file", dir_ / "empty", ""},
      Case{"missing", dir_ / "missing", std::unexpected(windows_error(ERROR_FILE_NOT_FOUND))},
      Case{"in a missing folder", dir_ / "missing" / "entry", std::unexpected(windows_error(ERROR_PATH_NOT_FOUND))},
      Case{"folder", dir_ / "folder", error(std::errc::is_a_directory)},
      Case{"the null device", "NUL", error(std::errc::invalid_argument)},
      Case{"a pipe, not waited on", pipe_name, error(std::errc::invalid_argument)},
  };
  for (const Case& c : cases) EXPECT_EQ(read_regular_file(c.path), c.read) << c.name;
}

TEST_F(FileIoWindowsTest, ReplaceTakesTheWholeNewContentAndLeavesNothingBehind) {
  const fs::path file = dir_ / "vizara-vez-config.json";
  // Longer, then shorter than before: nothing of the old content stays.
  for (const auto durability : {Durability::FlushedToDisk, Durability::WholeForReaders}) {
    for (const std::string& content : {std::string(300000, 'L'), std::string("short"), std::string()}) {
      ASSERT_FALSE(replace_file(file, content, 0600, durability));
      EXPECT_EQ(read_file(file), content);
      EXPECT_EQ(entries(dir_), std::vector<std::string>{"vizara-vez-config.json"});
    }
  }
  // A filler that writes through the descriptor in pieces.
  const auto in_pieces = [](int fd) {
    for (const char* piece : {"one ", "two ", "three"}) {
      if (const std::error_code error = write_all(fd, std::string_view(piece))) return error;
    }
    return std::error_code();
  };
  ASSERT_FALSE(replace_file(file, 0600, in_pieces));
  EXPECT_EQ(read_file(file), "one two three");
}

// As a reader that lets others replace the file holds it (ours, a virus scanner, the indexer).
HANDLE open_for_reading_with_delete_sharing(const fs::path& file) {
  return CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

TEST_F(FileIoWindowsTest, AFileHeldOpenForAMomentIsReplacedOnceItIsLetGo) {
  const fs::path file = dir_ / "vizara-vez-config.json";
  ASSERT_FALSE(replace_file(file, "old content", 0600));
  HANDLE reader = open_for_reading_with_delete_sharing(file);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  std::thread letting_go([reader] {
    Sleep(40);
    CloseHandle(reader);
  });
  EXPECT_FALSE(replace_file(file, "new content", 0600));
  letting_go.join();
  EXPECT_EQ(read_file(file), "new content");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"vizara-vez-config.json"});
}

TEST_F(FileIoWindowsTest, AFileAnotherProgramHasOpenWithDeleteSharingIsReplacedAtOnce) {
  // The rename with POSIX semantics (Windows 10 1607 and later, NTFS). Wine 8 has no such rename
  // and refuses to replace an open file, as Windows' plain rename does: there only the retry above
  // is shown.
  if (test_support::under_wine()) GTEST_SKIP() << "Wine has no rename with POSIX semantics";
  const fs::path file = dir_ / "vizara-vez-config.json";
  ASSERT_FALSE(replace_file(file, "old content", 0600));
  const OpenFile reader(open_for_reading_with_delete_sharing(file));
  ASSERT_NE(reader.handle, INVALID_HANDLE_VALUE);
  for (const auto durability : {Durability::FlushedToDisk, Durability::WholeForReaders}) {
    ASSERT_FALSE(replace_file(file, "new content", 0600, durability));
    EXPECT_EQ(read_file(file), "new content");
  }
  char buffer[32] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(reader.handle, buffer, sizeof(buffer), &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "old content") << "the reader goes on with the old file";
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"vizara-vez-config.json"});
}

TEST_F(FileIoWindowsTest, AFailedReplacementLeavesTheFileAsItWas) {
  const fs::path file = dir_ / "entry";
  ASSERT_FALSE(replace_file(file, "stored", 0600));
  fs::create_directories(dir_ / "taken" / "inside");

  // Part of the bytes written, then the disk is full.
  const auto half_then_full = [](int fd) {
    (void)write_all(fd, std::string_view("ne"));
    return windows_error(ERROR_DISK_FULL);
  };
  EXPECT_EQ(replace_file(file, 0600, half_then_full), windows_error(ERROR_DISK_FULL));
  EXPECT_EQ(read_file(file), "stored");

  // Held open by a reader that shares it with no one who would remove it.
  {
    const OpenFile reader(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(reader.handle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(replace_file(file, "new", 0600));
  }
  EXPECT_EQ(read_file(file), "stored");

  EXPECT_TRUE(replace_file(dir_ / "taken", "x", 0600)) << "a folder is not replaced";
  EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "inside"));
  EXPECT_EQ(replace_file(dir_ / "missing" / "entry", "x", 0600), std::errc::no_such_file_or_directory);
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"entry", "taken"})) << "no temporary file is left";
}

// A writer ended part-way through a replacement (TerminateProcess, as Task Manager does): its
// temporary file stays, named, until the next start removes it; the file keeps its content.
TEST_F(FileIoWindowsTest, AKilledReplacementLeavesTheFileAndATemporaryFileTheNextStartRemoves) {
  const fs::path file = dir_ / "vizara-vez-config.json";
  ASSERT_FALSE(replace_file(file, "stored", 0600));

  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  std::wstring command_line = L"vez_test_child replace \"" + file.native() + L"\"";
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(test_child::program().c_str(), command_line.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process));
  CloseHandle(write_end);
  CloseHandle(process.hThread);
  std::string said(7, '\0');
  DWORD got = 0;
  const bool filling = ReadFile(read_end, said.data(), static_cast<DWORD>(said.size()), &got, nullptr);
  said.resize(got);
  ASSERT_TRUE(filling && said == "filling") << said;

  // While the writer lives its file is in use and stays.
  EXPECT_EQ(remove_stale_replacements(file), 0u);
  EXPECT_EQ(entries(dir_).size(), 2u);

  TerminateProcess(process.hProcess, 1);
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hProcess);
  CloseHandle(read_end);

  EXPECT_EQ(read_file(file), "stored");
  const std::vector<std::string> left = entries(dir_);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[0].starts_with(".vizara-vez-config.json.tmp-")) << left[0];
  EXPECT_EQ(read_file(dir_ / left[0]), "half");
  EXPECT_EQ(remove_stale_replacements(file), 1u);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"vizara-vez-config.json"});
}

TEST_F(FileIoWindowsTest, RemovingStaleReplacementsSparesFilesInUseAndEverythingElse) {
  const fs::path file = dir_ / "vizara-vez-config.json";
  write_file(file, "stored");
  // Left by writers that were killed.
  for (const char* name : {".vizara-vez-config.json.tmp-a1B2c3", ".vizara-vez-config.json.tmp-XXXXXX"}) {
    write_file(dir_ / name, "sealed record");
  }
  // A replacement that runs in another process holds its file open, shared for removal only.
  write_file(dir_ / ".vizara-vez-config.json.tmp-inUse0", "being written");
  const OpenFile writer(CreateFileW((dir_ / ".vizara-vez-config.json.tmp-inUse0").c_str(), GENERIC_WRITE | DELETE,
                                    FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_NE(writer.handle, INVALID_HANDLE_VALUE);
  // Not of this file's replacements, or not a file.
  std::vector<std::string> others = {
      "vizara-vez-config.json.tmp-a1B2c3",    // no leading dot
      ".vizara-vez-config.json.tmp-a1B2",     // another length
      ".vizara-vez-config.json.tmp-a1B2c3~",  // another length
      ".vizara-vez-config.json.tmp-a1B.c3",   // not a temporary name
      ".vizara-vez.log.tmp-a1B2c3",           // another file's
  };
  for (const std::string& name : others) write_file(dir_ / name, "kept");
  fs::create_directory(dir_ / ".vizara-vez-config.json.tmp-folder");
  others.push_back(".vizara-vez-config.json.tmp-folder");
  // A symbolic link, where this system lets the user make one: neither it nor its target goes.
  // (Wine answers success and makes none.)
  const fs::path link = dir_ / ".vizara-vez-config.json.tmp-linked";
  if (CreateSymbolicLinkW(link.c_str(), file.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) {
    others.push_back(".vizara-vez-config.json.tmp-linked");
  }

  EXPECT_EQ(remove_stale_replacements(file), 2u);
  auto expected = others;
  expected.push_back("vizara-vez-config.json");
  expected.push_back(".vizara-vez-config.json.tmp-inUse0");
  std::ranges::sort(expected);
  EXPECT_EQ(entries(dir_), expected);
  EXPECT_EQ(read_file(file), "stored");
  EXPECT_EQ(remove_stale_replacements(dir_ / "missing" / "entry"), 0u);
}

TEST_F(FileIoWindowsTest, AppendCreatesOnceAndKeepsWhatIsThere) {
  const fs::path file = dir_ / "log";
  EXPECT_FALSE(append_to_file(file, "one\n", 0644));
  EXPECT_FALSE(append_to_file(file, "two\n", 0644));
  EXPECT_EQ(read_file(file), "one\ntwo\n");

  // Two appenders open at once: each write goes to the end, whole.
  auto first = open_for_appending(file, 0644);
  auto second = open_for_appending(file, 0644);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_FALSE(write_all(first->get(), std::string_view("three\n")));
  EXPECT_FALSE(write_all(second->get(), std::string_view("four\n")));
  EXPECT_FALSE(write_all(first->get(), std::string_view("five\n")));
  EXPECT_EQ(read_file(file), "one\ntwo\nthree\nfour\nfive\n");
  first->reset();
  second->reset();

  EXPECT_EQ(append_to_file(dir_ / "missing" / "log", "x", 0644), std::errc::no_such_file_or_directory);
  EXPECT_EQ(write_all(-1, std::string_view("x")), windows_error(ERROR_INVALID_HANDLE));
}

}  // namespace
}  // namespace vez
