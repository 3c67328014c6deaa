/*
 * Tests how settings are read from a .env.production file and put into the process environment.
 * First comes the list of places to look, then the parsing of the text, then the whole load. The
 * load tests share a fixture that builds a folder tree, enters its deepest working folder and
 * clears the variables, because the load uses relative paths and changes the real environment.
 * They write files into that tree, call load_env_file, and look at the returned path, the
 * variables or the printed log.
 */
#include "vez/shell/env_file.hpp"

#include "../config/config_test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <map>

namespace vez {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::write_file;

TEST(EnvFileCandidates, WorkingFolderFirstThenBesideTheExecutableWithoutItsParent) {
  const auto candidates = env_file_candidates(fs::path("/opt/vez/bin/vizara-vez"));
  // Four places count up from the working folder and three from the executable's folder, where one
  // level up is left out: for /opt/vez/bin that would be /opt/vez. The paths are compared as
  // written, with their .. parts unresolved.
  const std::vector<fs::path> expected = {
      ".env.production",           "../.env.production",
      "../../.env.production",     "../../../.env.production",
      "/opt/vez/bin/.env.production", "/opt/vez/bin/../../.env.production",
      "/opt/vez/bin/../../../.env.production"};
  EXPECT_EQ(candidates, expected);
}

TEST(EnvFileCandidates, NoExecutableOrNoFolderLeavesOnlyTheWorkingFolderOnes) {
  EXPECT_EQ(env_file_candidates(std::nullopt).size(), 4u);
  // A bare file name has no parent folder, so it gives no more places than no executable at all.
  EXPECT_EQ(env_file_candidates(fs::path("vizara-vez")).size(), 4u);
}

struct ParseCase {
  const char* name;
  std::string_view text;
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<std::size_t> skipped_lines;
};

class EnvFileParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(EnvFileParse, GivesTheEntriesAndNamesTheSkippedLines) {
  const auto& row = GetParam();
  const auto parsed = parse_env_text(row.text);
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& entry : parsed.entries) entries.emplace_back(entry.key, entry.value);
  EXPECT_EQ(entries, row.entries);
  std::vector<std::size_t> skipped;
  for (const auto& skip : parsed.skipped) skipped.push_back(skip.line);
  EXPECT_EQ(skipped, row.skipped_lines);
}

using namespace std::string_view_literals;

// In the row with both kinds of quotes the double ones go first and then the single ones, leaving
// relay:51821, while unpaired quotes inside a value stay. The last row needs its sv suffix: made
// from a plain literal, the view would end at the NUL, and the text HOSTNAME=a would give an entry
// instead of a skipped line.
INSTANTIATE_TEST_SUITE_P(
    Lines, EnvFileParse,
    ::testing::Values(
        ParseCase{"PlainEntry", "SIGNALING_SERVER_URL=https://vpn.example\n",
                  {{"SIGNALING_SERVER_URL", "https://vpn.example"}}, {}},
        ParseCase{"CarriageReturnBelongsToTheLineEnd", "HOSTNAME=box\r\nCOMPUTERNAME=pc\r\n",
                  {{"HOSTNAME", "box"}, {"COMPUTERNAME", "pc"}}, {}},
        ParseCase{"LastLineWithoutLineFeed", "HOSTNAME=box", {{"HOSTNAME", "box"}}, {}},
        ParseCase{"BlanksAroundKeyAndValueTrimmed", "  UDP_RELAY_SERVER  =  relay.example:1  \n",
                  {{"UDP_RELAY_SERVER", "relay.example:1"}}, {}},
        ParseCase{"DoubleQuotesAroundSingleQuotesBothRemoved", "VITE_UDP_RELAY_SERVER=\"'relay:51821'\"\n",
                  {{"VITE_UDP_RELAY_SERVER", "relay:51821"}}, {}},
        ParseCase{"QuotesInsideStay", "HOSTNAME=a\"b'c\n", {{"HOSTNAME", "a\"b'c"}}, {}},
        ParseCase{"HashAfterTheValueIsPartOfIt", "HOSTNAME=box # not a comment\n",
                  {{"HOSTNAME", "box # not a comment"}}, {}},
        ParseCase{"OnlyTheFirstEqualsSplits", "VITE_SIGNALING_URL=https://x/?a=b\n",
                  {{"VITE_SIGNALING_URL", "https://x/?a=b"}}, {}},
        ParseCase{"EmptyValueIsAValue", "HOSTNAME=\n", {{"HOSTNAME", ""}}, {}},
        ParseCase{"CommentsAndEmptyLinesPassedOverSilently", "# comment\n   # indented\n\n   \nHOSTNAME=box\n",
                  {{"HOSTNAME", "box"}}, {}},
        ParseCase{"LineWithoutEqualsSkipped", "HOSTNAME box\nCOMPUTERNAME=pc\n", {{"COMPUTERNAME", "pc"}}, {1}},
        ParseCase{"EmptyKeySkipped", "=value\n  = value\n", {}, {1, 2}},
        ParseCase{"ShellExportLineIsNoVariableOfOurs", "export HOSTNAME=box\n", {}, {1}},
        ParseCase{"VariablesTheProgramDoesNotReadSkipped",
                  "LD_PRELOAD=/tmp/x.so\nGTK_MODULES=evil\nWEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1\n"
                  "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS=--foo\n",
                  {{"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--foo"}}, {1, 2, 3}},
        ParseCase{"NamesCompareWithCase", "hostname=box\n", {}, {1}},
        ParseCase{"NulInValueSkipped", "HOSTNAME=a\0b\nCOMPUTERNAME=pc\n"sv, {{"COMPUTERNAME", "pc"}}, {1}}),
    [](const auto& info) { return std::string(info.param.name); });

// The environment-file variables, cleared for the test and put back afterwards.
class EnvFileLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // A variable inherited from the shell could win over the file's value, so all of them are
    // unset first. The holders live until the fixture is destroyed, which is after TearDown.
    for (const auto name : kEnvFileVariables) cleared_.emplace_back(std::make_unique<ScopedEnv>(std::string(name).c_str(), nullptr));
    root_ = testing::make_temp_dir();
    ASSERT_FALSE(root_.empty());
    fs::create_directories(root_ / "a/b/c/work");
    fs::create_directories(root_ / "x/y/bin");
    old_cwd_ = fs::current_path();
    // Four folders deep, so that the farthest place searched from here, three levels up, is a and
    // still inside the tree.
    fs::current_path(root_ / "a/b/c/work");
  }
  void TearDown() override {
    // The working folder is left before the tree that holds it is removed.
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }
  // The executable itself is not created; its path only serves to find the folders.
  std::vector<fs::path> candidates() const { return env_file_candidates(root_ / "x/y/bin/vizara-vez"); }
  static std::string value_of(const char* name) {
    const char* value = std::getenv(name);
    // The marker tells a variable that is not set from one set to an empty value.
    return value != nullptr ? value : "<unset>";
  }

  fs::path root_;
  fs::path old_cwd_;
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

struct LookupCase {
  const char* name;
  std::vector<std::string> files;  // relative to the temporary root; each holds HOSTNAME=<its path>
  std::string chosen;              // the file whose value wins; empty: none
};

class EnvFileLookupOrder : public EnvFileLoad, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(EnvFileLookupOrder, TheFirstFileFoundIsTheOnlyOneUsed) {
  for (const auto& file : GetParam().files) write_file(root_ / file, "HOSTNAME=" + file + "\n");
  const auto used = load_env_file(candidates());
  if (GetParam().chosen.empty()) {
    EXPECT_FALSE(used);
    EXPECT_EQ(value_of("HOSTNAME"), "<unset>");
  } else {
    ASSERT_TRUE(used);
    EXPECT_EQ(value_of("HOSTNAME"), GetParam().chosen);
  }
}

// From x/y/bin the search goes straight to x, so a file in x/y is not found but one in x is. From
// a/b/c/work, a/b is two levels up and a is three, so a/b wins.
INSTANTIATE_TEST_SUITE_P(
    Places, EnvFileLookupOrder,
    ::testing::Values(
        LookupCase{"NoFileAnywhere", {}, ""},
        LookupCase{"WorkingFolderBeatsTheExecutablesFolder", {"a/b/c/work/.env.production", "x/y/bin/.env.production"},
                   "a/b/c/work/.env.production"},
        LookupCase{"NearerParentBeatsFartherOne", {"a/b/.env.production", "a/.env.production"}, "a/b/.env.production"},
        LookupCase{"ThreeLevelsUpFromTheWorkingFolder", {"a/.env.production"}, "a/.env.production"},
        LookupCase{"BesideTheExecutable", {"x/y/bin/.env.production"}, "x/y/bin/.env.production"},
        LookupCase{"NoParentOfTheExecutablesFolderIsTried", {"x/y/.env.production"}, ""},
        LookupCase{"TwoLevelsAboveTheExecutable", {"x/.env.production"}, "x/.env.production"}),
    [](const auto& info) { return std::string(info.param.name); });

// Who owns the nearest file, from the point of view of the user the load runs for.
enum class Owner { user, root, another_user };

struct OwnerCase {
  const char* name;
  Owner owner;
  ::mode_t mode;
  std::string refusal;  // empty: the file is taken
};

class EnvFileOwnerAndMode : public EnvFileLoad, public ::testing::WithParamInterface<OwnerCase> {};

// Only a file that its user or root owns, and that neither its group nor others may change, is
// taken; any other is skipped with a Warn line naming it, and the search goes on to the next one.
// As root every row runs, for a made-up ordinary user; otherwise only the user's own files.
TEST_P(EnvFileOwnerAndMode, IsTakenOrSkippedWithAWarning) {
  const OwnerCase& row = GetParam();
  const bool root = ::geteuid() == 0;
  if (!root && row.owner != Owner::user) GTEST_SKIP() << "making a file of another owner needs root";
  // Both 4242 and 4343 are made up: as root, the load judges the files for user 4242, and 4343 is
  // the stranger. Without root, the user is whoever runs the test.
  const ::uid_t user = root ? 4242 : ::geteuid();
  const ::uid_t owner = row.owner == Owner::user ? user : row.owner == Owner::root ? 0 : 4343;

  const fs::path nearest = root_ / "a/b/c/work/.env.production";
  write_file(nearest, "HOSTNAME=nearest\n");
  ASSERT_EQ(::chmod(nearest.c_str(), row.mode), 0);
  if (root) ASSERT_EQ(::chown(nearest.c_str(), owner, owner), 0);
  // Three levels up, written by the test itself: root's when it runs as root, else the user's.
  write_file(root_ / "a/.env.production", "HOSTNAME=farther\n");
  // This file must pass in every row, or the search would have nothing to fall back on. Under a
  // umask of 002 it would be created as 0664, a mode that is refused.
  ASSERT_EQ(::chmod((root_ / "a/.env.production").c_str(), 0644), 0);

  ::testing::internal::CaptureStdout();
  const auto used = load_env_file(candidates(), set_env_if_unset, user);
  // Capturing ends before the ASSERT below, which returns on failure and would leave stdout
  // captured.
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(used) << printed;
  if (row.refusal.empty()) {
    EXPECT_EQ(*used, fs::path(".env.production"));
    EXPECT_EQ(value_of("HOSTNAME"), "nearest");
    EXPECT_EQ(printed.find("Skipped environment file"), std::string::npos) << printed;
  } else {
    EXPECT_EQ(*used, fs::path("../../../.env.production"));
    EXPECT_EQ(value_of("HOSTNAME"), "farther");
    EXPECT_NE(printed.find("[WARN] Skipped environment file .env.production: " + row.refusal), std::string::npos)
        << printed;
  }
}

// A file is refused when its mode has a write bit for the group (0020) or for others (0002): 0664
// has the first, 0646 the second and 0666 both. Root's ownership does not excuse the mode. The
// last row has mode 0644, which passes in other rows, and is refused for its owner alone.
INSTANTIATE_TEST_SUITE_P(
    Files, EnvFileOwnerAndMode,
    ::testing::Values(OwnerCase{"UsersOwnPrivateFile", Owner::user, 0600, ""},
                      OwnerCase{"UsersOwnFileThatAllMayRead", Owner::user, 0644, ""},
                      OwnerCase{"RootsFile", Owner::root, 0644, ""},
                      OwnerCase{"WritableByTheGroup", Owner::user, 0664, "other users can change it (mode 0664)"},
                      OwnerCase{"WritableByOthers", Owner::user, 0646, "other users can change it (mode 0646)"},
                      OwnerCase{"RootsFileWritableByAll", Owner::root, 0666, "other users can change it (mode 0666)"},
                      OwnerCase{"AnotherUsersFile", Owner::another_user, 0644,
                                "it belongs to another user (uid 4343)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EnvFileLoad, AFolderOrAFileThatIsNotUtf8IsPassedOver) {
  fs::create_directory(root_ / "a/b/c/work/.env.production");
  write_file(root_ / "a/b/c/.env.production", "HOSTNAME=\xff\xfe\n");
  write_file(root_ / "a/b/.env.production", "HOSTNAME=third\n");
  const auto used = load_env_file(candidates());
  ASSERT_TRUE(used);
  // The first place is a folder and the second holds bytes that are not UTF-8, so the third, two
  // levels up, is used.
  EXPECT_EQ(*used, fs::path("../../.env.production"));
  EXPECT_EQ(value_of("HOSTNAME"), "third");
}

TEST_F(EnvFileLoad, SetVariablesKeepTheirValueAndARepeatedKeyKeepsItsFirstValue) {
  // Set after the fixture has unset the variables, so the load finds it already there; it goes
  // away at the end of the body, before the fixture's holders are destroyed.
  ScopedEnv preset("SIGNALING_SERVER_URL", "https://from-the-environment");
  write_file(root_ / "a/b/c/work/.env.production",
             "SIGNALING_SERVER_URL=https://from-the-file\nHOSTNAME=first\nHOSTNAME=second\n");
  ::testing::internal::CaptureStdout();
  load_env_file(candidates());
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(value_of("SIGNALING_SERVER_URL"), "https://from-the-environment");
  EXPECT_EQ(value_of("HOSTNAME"), "first");
  EXPECT_NE(printed.find("Loaded environment configuration from .env.production\n"), std::string::npos) << printed;
}

TEST_F(EnvFileLoad, AVariableSetWithBytesThatAreNotUtf8IsReplaced) {
  // This variable is set too, but its bytes are not valid UTF-8, so the value from the file takes
  // its place, unlike the readable preset in the test before.
  ScopedEnv preset("COMPUTERNAME", "\xff\xfe");
  write_file(root_ / "a/b/c/work/.env.production", "COMPUTERNAME=pc\n");
  load_env_file(candidates());
  EXPECT_EQ(value_of("COMPUTERNAME"), "pc");
}

TEST_F(EnvFileLoad, SkippedLinesAreLoggedWithoutTheirValue) {
  write_file(root_ / "a/b/c/work/.env.production", "LD_PRELOAD=/tmp/secret-value.so\n");
  ::testing::internal::CaptureStdout();
  load_env_file(candidates());
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Skipped line 1 of .env.production: not a variable this program reads"), std::string::npos)
      << printed;
  // The log may give the line number and the reason, but a value can be private, so a search for a
  // piece of it must find nothing.
  EXPECT_EQ(printed.find("secret-value"), std::string::npos) << printed;
  EXPECT_EQ(value_of("LD_PRELOAD"), "<unset>");
}

}  // namespace
}  // namespace vez
