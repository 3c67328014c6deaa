// The build step that embeds the web UI's output: it accepts exactly the three page files and
// fails the build on anything more or less.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this variable; it is handed to posix_spawn so that the
// tool inherits the test's environment.
extern char** environ;

namespace vez {
namespace {

namespace fs = std::filesystem;

// The exit code stays -1 when the tool could not be started, and is also -1 when a signal ended
// it.
struct RunResult {
  int exit_code = -1;
  std::string errors;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& path, const std::string& text) {
  // Creates missing parent folders, so a test can name a file in a new subfolder, such as
  // assets/fonts/a.woff2.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class EmbedToolTest : public testing::Test {
 protected:
  void SetUp() override {
    // A parameterised test's name holds a '/', which would make the folder a subfolder of one
    // that nothing removes.
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::ranges::replace(name, '/', '-');
    // The process ID and the test name keep tests that run at the same time in separate folders.
    root_ = fs::temp_directory_path() / ("vez-embed-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(root_);
    dist_ = root_ / "dist";
    write_text(dist_ / "index.html", "<!doctype html><title>VIZARA VEZ</title>");
    write_text(dist_ / "assets/index-e0e7f8c8.js", "console.log('vez');");
    write_text(dist_ / "assets/index-b4adbed7.css", "body{margin:0}");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs the real tool as a child process and waits for it. The three --file arguments match the
  // files written by SetUp, so a test provokes a failure by changing the folder and not the
  // command. The parent folder of the --out file is not created here.
  RunResult run() {
    const fs::path errors = root_ / "stderr.txt";
    std::vector<std::string> args = {VEZ_TEST_EMBED_TOOL,       "--dist", dist_.string(),
                                     "--out",                   out().string(),
                                     "--file",                  "index.html",
                                     "--file",                  "assets/index-e0e7f8c8.js",
                                     "--file",                  "assets/index-b4adbed7.css"};
    // The pointers refer into the strings of args, so args must not change from here until the
    // spawn. The null pointer marks the end of the list.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard error to a file. O_TRUNC drops the messages of an earlier run in
    // the same test.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    RunResult result;
    // posix_spawn returns an error number directly, with 0 for success, so waiting makes sense
    // only in that case.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Read after waitpid, when the child has ended and its messages are complete.
    result.errors = read_text(errors);
    return result;
  }

  fs::path out() const { return root_ / "out" / "page_files.cpp"; }

  fs::path root_;
  fs::path dist_;
};

TEST_F(EmbedToolTest, ExactlyTheThreeFilesAreEmbedded) {
  fs::create_directories(out().parent_path());
  const auto result = run();
  ASSERT_EQ(result.exit_code, 0) << result.errors;
  const std::string source = read_text(out());
  // Keys carry a leading slash that the --file arguments lack, and the number in kFile0 to kFile2
  // follows the order of those arguments.
  EXPECT_NE(source.find("{\"/index.html\", kFile0}"), std::string::npos);
  EXPECT_NE(source.find("{\"/assets/index-e0e7f8c8.js\", kFile1}"), std::string::npos);
  EXPECT_NE(source.find("{\"/assets/index-b4adbed7.css\", kFile2}"), std::string::npos);
  EXPECT_NE(source.find("CspHashKind::Script, \"'sha256-"), std::string::npos);
}

TEST_F(EmbedToolTest, UnchangedInputsLeaveTheSourceUntouched) {
  fs::create_directories(out().parent_path());
  ASSERT_EQ(run().exit_code, 0);
  const auto first = fs::last_write_time(out());
  const std::string before = read_text(out());
  // Sets the time back by an hour so that a rewrite is noticed even where file times are too
  // coarse to tell two quick runs apart.
  fs::last_write_time(out(), first - std::chrono::hours(1));
  ASSERT_EQ(run().exit_code, 0);
  EXPECT_EQ(fs::last_write_time(out()), first - std::chrono::hours(1)) << "rewritten needlessly";

  // The opposite case: changed input must produce a different source, or a stale page would stay
  // embedded.
  write_text(dist_ / "assets/index-b4adbed7.css", "body{margin:1px}");
  ASSERT_EQ(run().exit_code, 0);
  EXPECT_NE(read_text(out()), before);
}

struct BadOutputCase {
  const char* name;
  const char* extra_file;     // written into the output folder
  const char* removed_file;   // taken out of it
  const char* named_in_error;
};

// Found by GoogleTest through the argument type; failures then show the case name instead of raw
// pointer values.
void PrintTo(const BadOutputCase& c, std::ostream* os) { *os << c.name; }

class EmbedToolRefusal : public EmbedToolTest, public testing::WithParamInterface<BadOutputCase> {};

TEST_P(EmbedToolRefusal, FailsAndNamesTheOffendingFile) {
  const auto& c = GetParam();
  // An empty string means that this step is skipped, so a case adds a file or removes one.
  if (*c.extra_file) write_text(dist_ / c.extra_file, "x");
  if (*c.removed_file) fs::remove(dist_ / c.removed_file);
  // With the output folder in place, the missing file at the end is due to the refusal and not to
  // a path that could not be written.
  fs::create_directories(out().parent_path());
  const auto result = run();
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.errors.find(c.named_in_error), std::string::npos) << result.errors;
  EXPECT_FALSE(fs::exists(out()));
}

// In the nested_folder case the folder itself is reported, with a trailing slash, and not the file
// inside it.
constexpr BadOutputCase kBadOutputs[] = {
    {"favicon", "favicon.ico", "", "unexpected: favicon.ico"},
    {"source_map", "assets/index-e0e7f8c8.js.map", "", "unexpected: assets/index-e0e7f8c8.js.map"},
    {"split_chunk", "assets/chunk-1234.js", "", "unexpected: assets/chunk-1234.js"},
    {"nested_folder", "assets/fonts/a.woff2", "", "unexpected: assets/fonts/"},
    {"missing_style_sheet", "", "assets/index-b4adbed7.css", "missing: assets/index-b4adbed7.css"},
    {"missing_start_page", "", "index.html", "missing: index.html"},
};

// The names become part of the test names, where GoogleTest accepts letters, digits and
// underscores, hence source_map and not source-map.
INSTANTIATE_TEST_SUITE_P(Outputs, EmbedToolRefusal, testing::ValuesIn(kBadOutputs),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(EmbedToolTest, MissingOutputFolderFails) {
  fs::remove_all(dist_);
  const auto result = run();
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.errors.find("does not exist"), std::string::npos) << result.errors;
}

TEST_F(EmbedToolTest, LinkInTheOutputFails) {
  // The link's target does not matter, since creating a symbolic link does not check it; the tool
  // has to report the link itself.
  fs::create_symlink("/etc/hostname", dist_ / "assets/linked.js");
  const auto result = run();
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.errors.find("unexpected: assets/linked.js (link)"), std::string::npos)
      << result.errors;
}

}  // namespace
}  // namespace vez
