// The small start-up steps: web view switches, the background switches, the context thread's
// stack and where the app data folder is.
#include "vez/shell/app_files.hpp"
#include "vez/shell/browser_arguments.hpp"
#include "vez/shell/launch_options.hpp"
#include "vez/shell/stack_thread.hpp"

#include "../config/config_test_support.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

namespace vez {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// Null in current stands for no value at all, as opposed to an empty string; null in updated means
// that browser_arguments() has nothing to change.
struct BrowserArgumentsCase {
  const char* name;
  std::optional<std::string> current;
  std::optional<std::string> updated;
};

class BrowserArguments : public ::testing::TestWithParam<BrowserArgumentsCase> {};

// Both sides are optionals, so handing back the unchanged text where null is expected fails the
// test too.
TEST_P(BrowserArguments, DefaultSwitchesAreAddedUnlessTheMarkerIsThere) {
  EXPECT_EQ(browser_arguments(GetParam().current), GetParam().updated);
}

// The marker is --edge-webview-unique-window-class. When it is found among other switches the
// result is null, although --disable-logging and --log-level=3 are not there. Without it the three
// defaults go after the present text with one space between, and an absent or empty value gets no
// leading space.
INSTANTIATE_TEST_SUITE_P(
    Values, BrowserArguments,
    ::testing::Values(
        BrowserArgumentsCase{"AbsentGetsTheDefaults", std::nullopt,
                             "--edge-webview-unique-window-class --disable-logging --log-level=3"},
        BrowserArgumentsCase{"EmptyGetsTheDefaults", "",
                             "--edge-webview-unique-window-class --disable-logging --log-level=3"},
        BrowserArgumentsCase{"OtherSwitchKeptWithTheDefaultsAfterIt", "--allow-file-access",
                             "--allow-file-access --edge-webview-unique-window-class --disable-logging --log-level=3"},
        BrowserArgumentsCase{"MarkerAmongOthersLeftAlone", "--a --edge-webview-unique-window-class --b",
                             std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// args is the whole command line, so its first entry is normally the program path.
struct BackgroundCase {
  const char* name;
  std::vector<std::string> args;
  bool background;
};

class BackgroundStart : public ::testing::TestWithParam<BackgroundCase> {};

TEST_P(BackgroundStart, OnlyTheExactSwitchesStartHidden) {
  EXPECT_EQ(starts_in_background(GetParam().args), GetParam().background);
}

// A switch counts at any index: 2 in Background and even 0 in ProgramPathCountsToo, so the program
// path is not skipped. Entries are compared whole and with case, which is why "--minimized=1" and
// "--MINIMIZED" leave the window shown.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, BackgroundStart,
    ::testing::Values(BackgroundCase{"NoSwitch", {"vizara-vez"}, false},
                      BackgroundCase{"Minimized", {"vizara-vez", "--minimized"}, true},
                      BackgroundCase{"Background", {"vizara-vez", "--other", "--background"}, true},
                      BackgroundCase{"ProgramPathCountsToo", {"--minimized"}, true},
                      BackgroundCase{"SwitchWithAValueIsNotTheSwitch", {"vizara-vez", "--minimized=1"}, false},
                      BackgroundCase{"SwitchesCompareWithCase", {"vizara-vez", "--MINIMIZED"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The web inspector: a debug build offers it when VEZ_DEVTOOLS is "1"; a release build never.
TEST(DeveloperTools, OnlyADebugBuildTurnsThemOnAndOnlyForOne) {
  struct Case {
    BuildKind build;
    const char* variable;
    bool wanted;
  };
  // Only a debug build with exactly "1" gives true. " 1" and "true" show that the value is neither
  // trimmed nor read as a boolean word, and a null variable stands for one that is not set.
  const Case cases[] = {
      {BuildKind::Debug, "1", true},      {BuildKind::Debug, nullptr, false}, {BuildKind::Debug, "0", false},
      {BuildKind::Debug, "true", false},  {BuildKind::Debug, " 1", false},    {BuildKind::Release, "1", false},
      {BuildKind::Release, nullptr, false},
  };
  for (const Case& c : cases) {
    // All rows share one EXPECT line, so the trace tells which row failed.
    SCOPED_TRACE(::testing::Message() << (c.build == BuildKind::Debug ? "debug " : "release ")
                                      << (c.variable ? c.variable : "(unset)"));
    EXPECT_EQ(developer_tools_wanted(c.build, c.variable), c.wanted);
  }
}

TEST(DeveloperTools, ThisBuildFollowsItsConfiguration) {
  // The variable asks for the tools in both branches below, which leaves the build kind alone to
  // decide the answer.
  ScopedEnv asked(std::string(kDeveloperToolsVariable).c_str(), "1");
#ifdef NDEBUG
  // The release configurations (Release, RelWithDebInfo, MinSizeRel) ignore the variable.
  EXPECT_EQ(this_build(), BuildKind::Release);
  EXPECT_FALSE(developer_tools_requested());
#else
  EXPECT_EQ(this_build(), BuildKind::Debug);
  EXPECT_TRUE(developer_tools_requested());
#endif
}

TEST(ContextThread, RunsOnAThreadWithAnEightMebibyteStackAndHandsBackTheResult) {
  // The lambda runs on the new thread and measures that thread's own stack; the pair travels back
  // as the result, which must be checked before it is read.
  const auto stack_size = run_on_thread_with_stack(kContextThreadStackSize, []() noexcept {
    pthread_attr_t attributes;
    // Stays 0 if the attributes can't be read, so the size check below then fails instead of
    // passing unnoticed.
    std::size_t size = 0;
    // A successful call initialises the attributes, so they are destroyed only inside this branch.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &size);
      pthread_attr_destroy(&attributes);
    }
    return std::make_pair(size, pthread_self());
  });
  ASSERT_TRUE(stack_size);
  EXPECT_EQ(kContextThreadStackSize, 8u * 1024 * 1024);
  // A lower bound, because the system may give a thread more stack than was asked for.
  EXPECT_GE(stack_size->first, kContextThreadStackSize);
  // Differing ids prove that the work did not simply run on the test's own thread.
  EXPECT_FALSE(pthread_equal(stack_size->second, pthread_self()));
}

// A null variable is one that is not set, while "" is set but empty; both must lead to the folder
// below home.
struct DataFolderCase {
  const char* name;
  const char* xdg_data_home;
  const char* home;
  const char* expected;
};

class UserDataFolder : public ::testing::TestWithParam<DataFolderCase> {};

TEST_P(UserDataFolder, IsTheXdgFolderWhenAbsoluteElseBelowHome) {
  ScopedEnv xdg("XDG_DATA_HOME", GetParam().xdg_data_home);
  ScopedEnv home("HOME", GetParam().home);
  EXPECT_EQ(user_data_folder(), fs::path(GetParam().expected));
}

// An absolute XDG_DATA_HOME is used as it is. The relative "data" is passed over, so "/home/ann"
// gives "/home/ann/.local/share".
INSTANTIATE_TEST_SUITE_P(
    Environments, UserDataFolder,
    ::testing::Values(DataFolderCase{"XdgDataHomeWins", "/srv/data", "/home/ann", "/srv/data"},
                      DataFolderCase{"RelativeXdgDataHomeIgnored", "data", "/home/ann", "/home/ann/.local/share"},
                      DataFolderCase{"EmptyXdgDataHomeIgnored", "", "/home/ann", "/home/ann/.local/share"},
                      DataFolderCase{"NoXdgDataHome", nullptr, "/home/ann", "/home/ann/.local/share"}),
    [](const auto& info) { return std::string(info.param.name); });

// The home folder of the account running the test isn't known here, so only the shape of the
// answer is checked: an absolute path ending in "share".
TEST(UserDataFolder, WithoutHomeTheUserDatabaseGivesTheHomeFolder) {
  ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  const auto folder = user_data_folder();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->is_absolute());
  EXPECT_EQ(folder->filename(), "share");
}

// Neither "share" nor the identifier folder is made by the test, so resolve_app_files() has to
// create both levels.
TEST(AppFiles, TheFolderIsTheIdentifierInsideTheDataFolderAndIsCreated) {
  const fs::path root = testing::make_temp_dir();
  ASSERT_FALSE(root.empty());
  const auto files = resolve_app_files("com.vizara.vez", root / "share");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->folder, root / "share" / "com.vizara.vez");
  EXPECT_TRUE(fs::is_directory(files->folder));
  EXPECT_EQ(files->log_file, files->folder / "vizara-vez.log");
  EXPECT_EQ(files->config_file, files->folder / "vizara-vez-config.json");
  // The working folder stays the process's current one even when the files live elsewhere.
  EXPECT_EQ(files->working_folder, fs::current_path());
  fs::remove_all(root);
}

// Without a data folder the identifier adds no subfolder: the files lie directly in the current
// folder.
TEST(AppFiles, WithoutADataFolderTheWorkingFolderHoldsTheFiles) {
  const auto files = resolve_app_files("com.vizara.vez", std::nullopt);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->folder, fs::current_path());
  EXPECT_EQ(files->config_file, fs::current_path() / "vizara-vez-config.json");
}

}  // namespace
}  // namespace vez
